/*
 * Puts the first line of /etc/TZ, found under the system root, into TZ and applies it with tzset;
 * load_tz_logged adds log lines for both failures.
 */
#include "lib/platform/timezone.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"

namespace dv {

TzResult load_tz() {
  FILE* f = std::fopen(sys_path("/etc/TZ").c_str(), "r");
  if (f == nullptr) return kTzCannotOpen;
  char line[256] = "";
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  // Cuts at the first CR or LF; an empty or unreadable first line leaves TZ empty.
  line[std::strcspn(line, "\r\n")] = '\0';
  if (setenv("TZ", line, 1) != 0) return kTzCannotSet;
  tzset();
  return kTzOk;
}

TzResult load_tz_logged() {
  TzResult r = load_tz();
  if (r == kTzCannotOpen) log_msg("Error: Can't open time zone info %s\n", "/etc/TZ");
  if (r == kTzCannotSet) log_msg("Error: Can't set TZ\n");
  return r;
}

}  // namespace dv
