#include "rtspd/rtsp_users.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/users/user_lines.h"
#include "lib/users/user_store.h"

namespace dv::rtsp {

RtspLogins read_logins(const char* text) {
  RtspLogins out;
  if (text == nullptr) return out;
  int level = 0;
  if (CheckAccessLevelInText(text, nullptr, nullptr, &level) == 0 && level == USER_LEVEL_ALL) {
    out.auth_on = false;
    return out;
  }
  // Every (name, password) the file can pair up, in the order the store
  // walks it; the numbers group NAME<n> and PASSWD<n> as the store does.
  std::vector<std::pair<std::string, std::string>> candidates;
  std::string number, name, password;
  char key[USER_CAPTION_MAX + 1];
  char value[USER_VALUE_MAX + 1];
  for (int pos = 0; pos >= 0;) {
    pos = SplitStringToCaptionAndParameter(text, '=', pos, key, value);
    StrTrimQuotes(key);
    StrTrimQuotes(value);
    const char* digits = nullptr;
    bool is_name = false;
    if (std::strncmp(key, "NAME", 4) == 0) {
      digits = key + 4;
      is_name = true;
    } else if (std::strncmp(key, "PASSWD", 6) == 0) {
      digits = key + 6;
    } else {
      continue;
    }
    std::string n = std::to_string(std::strtoll(digits, nullptr, 10));
    if (n != number) {
      number = n;
      name.clear();
      password.clear();
    }
    (is_name ? name : password) = value;
    if (!name.empty()) candidates.emplace_back(name, password);
  }
  for (const auto& [n, p] : candidates) {
    bool known = false;
    for (const RtspUser& u : out.users) known = known || strcasecmp(u.name.c_str(), n.c_str()) == 0;
    if (known) continue;
    int lv = 0;
    if (CheckAccessLevelInText(text, n.c_str(), p.c_str(), &lv) == 0 && lv > 0) {
      out.users.push_back({n, p, lv});
    }
  }
  return out;
}

}  // namespace dv::rtsp
