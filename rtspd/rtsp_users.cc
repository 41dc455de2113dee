#include "rtspd/rtsp_users.h"

#include <strings.h>

#include "lib/users/user_store.h"

namespace dv::rtsp {

RtspLogins read_logins(const char* text) {
  RtspLogins out;
  if (text == nullptr) return out;
  // The store walks its own file and says whom it admits; the first
  // password of a name is the one the digest check can use.
  auto visit = [](const char* name, const char* password, int level, void* ctx) {
    auto* users = static_cast<std::vector<RtspUser>*>(ctx);
    for (const RtspUser& u : *users) {
      if (strcasecmp(u.name.c_str(), name) == 0) return;
    }
    users->push_back({name, password, level});
  };
  if (ListUsersInText(text, visit, &out.users) == 1) {
    out.auth_on = false;
    out.users.clear();
  }
  return out;
}

}  // namespace dv::rtsp
