// The roles of video.qvs: which one a start name or an all-in-one client's
// first byte chooses, its configuration section, port and the access level
// it needs.
#pragma once

namespace dv::server {

enum Role : int {
  kRoleNone = 0,
  kRoleOnline = 1,
  kRoleArchive = 2,
  kRoleEvents = 3,
  kRoleSetup = 4,
  kRoleJpegStream = 6,
  kRoleQvsget = 7,
  kRoleAllInOne = 8,
  kRoleAllInOneCustom = 9,
  kRoleOnlineIndex = 10,  // video.online sending only index records
};

struct RoleInfo {
  Role role;
  const char* name;        // start name and configuration section
  const char* start_line;  // logged when the program starts in this role
  int default_port;        // 0: no listener
};

// The role whose name ends argv[0] ("/usr/bin/video.online"), tested in a
// fixed order; null when none does.
const RoleInfo* role_by_start_name(const char* argv0);

// The role an all-in-one client's first byte names (1, 2, 3, 4, 6 or 10), or
// null. Byte 10 answers with video.online's section.
const RoleInfo* role_by_client_byte(int byte);

// The log line of a chosen client byte ("I act as video.online"), or null.
const char* client_byte_line(int byte);

// The access level a role needs: 1 live video and JPEG stream, 2 archive and
// events, 3 setup. Roles without a service of their own need more than any.
int required_level(Role role);

inline bool level_admits(Role role, int level) { return level >= required_level(role); }

inline bool is_all_in_one(Role role) {
  return role == kRoleAllInOne || role == kRoleAllInOneCustom;
}

// The part of path after its last '/'.
const char* base_name(const char* path);

}  // namespace dv::server
