// The logins rtspd can offer to its digest authentication, taken from the
// system's user file. Digest authentication needs every user's password up
// front, so the candidates (name, password) are collected from the file and
// each is then judged by the user store's own check, so that rtspd admits
// exactly whom the live server admits, with the same level.
#pragma once

#include <string>
#include <vector>

namespace dv::rtsp {

struct RtspUser {
  std::string name;
  std::string password;
  int level;  // as CheckAccessLevelInText decides it, above 0
};

struct RtspLogins {
  bool auth_on = true;  // false: AUTH_ENABLE off, everyone at level 255
  std::vector<RtspUser> users;
};

// Null text (an unreadable file) admits nobody.
RtspLogins read_logins(const char* text);

}  // namespace dv::rtsp
