// dogctl: switches the hardware watchdog on with a time-out, or off.
//
//   dogctl val1 [val2]   val1 "1": on (val2 seconds, default 120); else off
//
// The exit status is 0 once the arguments are understood, whatever the
// device said: the callers run it before stopping the daemons and go on
// either way.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lib/devices/watchdog.h"
#include "lib/platform/help.h"

namespace {

void usage(const char* prog) {
  std::printf("usage: %s <val1> [val2]\n", prog);
  std::printf(" val1 - start/stop wd (1/0)\n");
  std::printf(" val2 - sec's (default 120)\n");
}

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

void switch_on(int seconds) {
  dv::Watchdog wd;
  if (dv::watchdog_open(&wd) != 0) {
    std::printf("Can't open wd\n");
    return;
  }
  if (dv::watchdog_set_timeout(&wd, seconds) != 0) {
    std::printf("Can't set wd timeout\n");
  } else if (dv::watchdog_set_options(&wd, dv::kWatchdogEnable) != 0) {
    std::printf("Can't enable wd\n");
  } else {
    std::printf("WD enabled\n");
  }
  dv::watchdog_close(&wd);
}

void switch_off() {
  dv::Watchdog wd;
  if (dv::watchdog_open(&wd) != 0) {
    std::printf("Can't open wd\n");
    return;
  }
  if (dv::watchdog_set_options(&wd, dv::kWatchdogDisable) != 0) std::printf("Can't disable wd");
  dv::watchdog_close(&wd);
}

}  // namespace

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) {
    usage(argv[0]);
    std::printf("See dogctl(1).\n");
    return 0;
  }
  if (argc < 2) {
    usage(argv[0]);
    return -1;
  }
  if (argv[1][0] != '1') {
    switch_off();
    return 0;
  }
  int seconds = 120;
  if (argc > 2 && !parse_seconds(argv[2], &seconds)) {
    usage(argv[0]);
    return -1;
  }
  switch_on(seconds);
  return 0;
}
