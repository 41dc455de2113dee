#include "tools/webusers/web_files.h"

#include <strings.h>

#include "lib/users/user_store.h"
#include "tools/webusers/md5.h"

namespace webusers {
namespace {

constexpr size_t kLongestName = 64;

struct Collect {
  WebFiles* files;
  std::vector<std::string> seen;  // names already written, or refused

  bool already(const char* name) const {
    for (const std::string& s : seen) {
      if (strcasecmp(s.c_str(), name) == 0) return true;
    }
    return false;
  }
};

// The store admits a name with its first password and level; later pairs of
// the same name (ASCII case ignored) stay out, as the web server would read
// only the first line of a name anyway.
void take_user(const char* name, const char* password, int level, void* context) {
  auto* c = static_cast<Collect*>(context);
  if (c->already(name)) return;
  c->seen.emplace_back(name);
  if (!name_fits_web(name)) {
    c->files->refused.emplace_back(name);
    return;
  }
  const std::string prefix = std::string(name) + ":" + kRealm + ":";
  const std::string line = prefix + md5_hex(prefix + password) + "\n";
  if (level >= 1) c->files->users += line;
}

// A lighttpd string literal.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

bool name_fits_web(std::string_view name) {
  if (name.empty() || name.size() > kLongestName) return false;
  for (char ch : name) {
    const bool fits = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-' ||
                      ch == '@' || ch == '+';
    if (!fits) return false;
  }
  return true;
}

WebFiles make_web_files(const char* store_text, const std::string& users_path) {
  WebFiles files;
  const char* head = "# Written by webusers from /etc/user.cfg at every change of the users.\n";
  int open = 0;
  if (store_text != nullptr) {
    Collect c{&files, {}};
    open = ListUsersInText(store_text, take_user, &c);
  }
  if (open == 1) {
    files.users.clear();
    files.auth_conf = std::string(head) + "# AUTH_ENABLE is off: no login, as for the TCP roles.\n";
    return files;
  }
  files.auth_conf = std::string(head) +
                    "auth.backend = \"htdigest\"\n"
                    "auth.backend.htdigest.userfile = " +
                    quoted(users_path) +
                    "\n"
                    "auth.require = ( \"/\" => ( \"method\" => \"digest\", \"realm\" => \"" +
                    kRealm + "\", \"require\" => \"valid-user\" ) )\n";
  return files;
}

}  // namespace webusers
