// Milliseconds of the monotonic clock, for intervals, retry times and
// timeouts: unlike the wall clock it never jumps when the time is set.
#pragma once

#include <time.h>

#include <cstdint>

namespace dv {

inline int64_t mono_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace dv
