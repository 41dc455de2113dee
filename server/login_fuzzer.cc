// What a client sends before its service: an all-in-one role byte, then
// LOGIN=/PASS= lines, checked against a fixed user file.
#include <cstddef>
#include <cstdint>

#include "lib/users/user_store.h"
#include "server/login_dialog.h"
#include "server/server_roles.h"

namespace {

// Unlike the tests' file, the second user's LEVEL1 comes before its name, and its password is
// quoted.
constexpr const char* kUsers =
    "AUTH_ENABLE=yes\nNAME0=admin\nPASSWD0=admin\nLEVEL0=3\n"
    "LEVEL1=1\nNAME1=viewer\nPASSWD1='viewer'\n";

int check_in(const char* user, const char* password, int* level, void*) {
  return CheckAccessLevelInText(kUsers, user, password, level);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv::server;
  if (size == 0) return 0;
  const RoleInfo* chosen = role_by_client_byte(data[0]);
  const char* line = client_byte_line(data[0]);
  // The two lookups must agree on whether the first byte names a role.
  if ((chosen == nullptr) != (line == nullptr)) __builtin_trap();
  // An unknown role byte falls back to kRoleOnline.
  const Role role = chosen != nullptr ? chosen->role : kRoleOnline;

  LoginDialog dialog(required_level(role), check_in, nullptr);
  LineReader reader;
  // Byte 0 is the role byte. Lines are read from byte 1 until the dialog grants access or reaches
  // kMaxFailures.
  for (size_t i = 1; i < size && !dialog.granted() && !dialog.gave_up(); ++i) {
    if (!reader.push(static_cast<char>(data[i]))) continue;
    // A returned line or a held remainder of kCapacity bytes or more would break LineReader's
    // bound.
    if (reader.line().size() >= LineReader::kCapacity) __builtin_trap();
    dialog.on_line(reader.line());
  }
  if (reader.pending() >= LineReader::kCapacity) __builtin_trap();
  return 0;
}
