#include "tools/clocktool/system_clock.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/platform/exec.h"
#include "lib/platform/sysroot.h"

namespace clocktool {

int set_system_clock(int64_t seconds, std::string* why) {
  if (!dv::sys_root().empty()) {
    int status = dv::run_argv({dv::sys_path("/sbin/setclock"), std::to_string(seconds)});
    if (status == 0) return 0;
    *why = "/sbin/setclock ended with status " + std::to_string(status);
    return -1;
  }
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = 0;
  // No time zone goes with it: the kernel's zone stays as it is (the C
  // library refuses a time and a zone in one call).
  if (settimeofday(&tv, nullptr) != 0) {
    *why = std::strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace clocktool
