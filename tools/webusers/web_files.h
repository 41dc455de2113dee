// What the web server needs of the user store: an htdigest file of the users
// of level 1 and up (the camera page and snapshots need no more) and the
// authentication part of its configuration. Made from /etc/user.cfg's text
// alone, so that the web server checks the same users and passwords as the
// TCP roles, never a list of its own. Programs that need a higher level are
// run through webgate, which reads the store afresh for every request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webusers {

// The realm of every password hash: a hash is only valid for this realm.
inline constexpr const char* kRealm = "deepvault";

struct WebFiles {
  std::string users;                 // htdigest lines of every user of level >= 1
  std::string auth_conf;             // included by lighttpd.conf
  std::vector<std::string> refused;  // names that cannot stand in the files
};

// Whether a user name can stand in an htdigest line and a Digest header:
// letters, digits and . _ - @ +, 1..64 bytes. Anything else (':', line
// breaks, quotes, blanks, shell and path characters) is left out rather than
// escaped: a name that means something else to one of the readers must not
// let anybody in.
bool name_fits_web(std::string_view name);

// store_text null: the store could not be read, so nobody gets in (the
// configuration asks for a login and the user file is empty). users_path is
// where the htdigest file will be, as the web server opens it.
WebFiles make_web_files(const char* store_text, const std::string& users_path);

}  // namespace webusers
