/*
 * Turns a start name, an all-in-one client's first byte or a role into its table entry, log line
 * or access level. role_by_start_name walks kRoles in order and returns the first entry whose name
 * ends argv[0]. role_by_client_byte accepts only the five service roles, plus byte 10, which has
 * an entry of its own.
 */
#include "server/server_roles.h"

#include <climits>
#include <cstring>

namespace dv::server {
namespace {

// In the order the start name is tested.
constexpr RoleInfo kRoles[] = {
    {kRoleOnline, "video.online", "act as Video Online streamer\n", 5050},
    {kRoleArchive, "video.archive", "act as Video Archive manager\n", 5052},
    {kRoleEvents, "video.events", "act as Video Events manager\n", 5056},
    {kRoleSetup, "net.setup", "act as Network Setup application\n", 5054},
    {kRoleJpegStream, "jpeg.stream", "act as Jpeg Stream application\n", 5060},
    {kRoleAllInOne, "all.in.one", "act as Server application\n", 5049},
    {kRoleAllInOneCustom, "all.in.one_custom", "act as Server application (custom port)\n", 5048},
    {kRoleQvsget, "qvsget", "act as QvsGet application\n", 0},
};

// Byte 10 is not in kRoles, so no start name can choose it; it carries video.online's name, and so
// that configuration section and port 5050.
constexpr RoleInfo kOnlineIndex = {kRoleOnlineIndex, "video.online", "I act as video.online", 5050};

bool ends_with(const char* s, const char* suffix) {
  const size_t n = std::strlen(s);
  const size_t m = std::strlen(suffix);
  return n >= m && std::memcmp(s + n - m, suffix, m) == 0;
}

}  // namespace

const RoleInfo* role_by_start_name(const char* argv0) {
  if (argv0 == nullptr) return nullptr;
  // The first suffix match wins; "all.in.one_custom" does not end in "all.in.one", so the two
  // all-in-one entries never both match one name.
  for (const RoleInfo& r : kRoles) {
    if (ends_with(argv0, r.name)) return &r;
  }
  return nullptr;
}

const RoleInfo* role_by_client_byte(int byte) {
  if (byte == kRoleOnlineIndex) return &kOnlineIndex;
  // Roles 7, 8 and 9 are in kRoles but fall to default here, so no client byte can choose qvsget
  // or an all-in-one role.
  switch (byte) {
    case kRoleOnline:
    case kRoleArchive:
    case kRoleEvents:
    case kRoleSetup:
    case kRoleJpegStream:
      for (const RoleInfo& r : kRoles) {
        if (r.role == byte) return &r;
      }
      break;
    default:
      break;
  }
  return nullptr;
}

const char* client_byte_line(int byte) {
  switch (byte) {
    case kRoleOnline:
    case kRoleOnlineIndex:
      return "I act as video.online";
    case kRoleArchive:
      return "I act as video.archive";
    case kRoleEvents:
      return "I act as video.events";
    case kRoleSetup:
      return "I act as net.setup";
    case kRoleJpegStream:
      return "I act as jpeg.stream";
    default:
      return nullptr;
  }
}

int required_level(Role role) {
  switch (role) {
    case kRoleOnline:
    case kRoleOnlineIndex:
    case kRoleJpegStream:
      return 1;
    case kRoleArchive:
    case kRoleEvents:
      return 2;
    case kRoleSetup:
      return 3;
    default:
      return INT_MAX;
  }
}

const char* base_name(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace dv::server
