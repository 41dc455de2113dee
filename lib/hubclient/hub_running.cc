/*
 * Reports a missing hub: the check passes when the hub's queue opens, otherwise it prints the
 * program's base name with a fixed line, restoring errno after printing.
 */
#include "lib/hubclient/hub_running.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/hubclient/hub_protocol.h"
#include "lib/platform/ipc.h"

void hub_say_not_running(const char* program) {
  const char* name = program != nullptr ? program : "deepvault";
  const char* slash = std::strrchr(name, '/');
  if (slash != nullptr) name = slash + 1;
  const int saved = errno;
  std::fprintf(stderr, "%s: hub is not running\n", name);
  std::fflush(stderr);
  errno = saved;
}

bool hub_require_running(const char* program) {
  if (dv::queue_open(HUB_QUEUE_KEY) >= 0) return true;
  hub_say_not_running(program);
  return false;
}
