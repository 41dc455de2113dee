// dogstart: switches the hardware watchdog on with a time-out and does
// nothing else; whoever runs it must keep the watchdog fed from then on.
//
//   dogstart [seconds]   (default 180)
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lib/devices/watchdog.h"
#include "lib/platform/help.h"

namespace {

// A time-out is a whole number of seconds above 0: a word read as 0 would
// ask the driver for no time at all.
bool parse_seconds(const char* s, int* out) {
  char* end;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v <= 0 || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) {
    std::printf("usage: %s [seconds]\n", argv[0]);
    std::printf(" switches the watchdog on with a time-out of seconds (default 180)\n");
    std::printf("See dogstart(1).\n");
    return 0;
  }
  int seconds = 180;
  if (argc > 1 && !parse_seconds(argv[1], &seconds)) {
    std::printf("usage: %s [seconds]\n", argv[0]);
    return 1;
  }
  dv::Watchdog wd;
  if (dv::watchdog_open(&wd) != 0) {
    std::printf("Can't open wd\n");
    return 1;
  }
  int status = 1;
  if (dv::watchdog_set_timeout(&wd, seconds) != 0) {
    std::printf("Can't set wd timeout\n");
  } else if (dv::watchdog_set_options(&wd, dv::kWatchdogEnable) != 0) {
    std::printf("Can't enable wd\n");
  } else {
    std::printf("WD enabled\n");
    status = 0;
  }
  dv::watchdog_close(&wd);
  return status;
}
