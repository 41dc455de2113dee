// 32-bit time words: hub notices, archive records and state messages carry
// seconds since 1970 in 32 bits. They are read as unsigned, so they stay good
// until 2106 and hold the same bytes as the signed words before 2038; compared
// and converted as 64-bit values (the board's time_t is 64 bits wide).
#pragma once

#include <cstdint>
#include <ctime>

static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (build with -D_TIME_BITS=64)");

namespace dv {

inline int64_t time_from_word(uint32_t w) { return static_cast<int64_t>(w); }
inline int64_t time_from_word(int32_t w) { return time_from_word(static_cast<uint32_t>(w)); }

// The word for a time (its low 32 bits). Every 32-bit time word a program
// writes goes through here, every one it reads through time_from_word;
// comparisons and differences are made on the 64-bit values.
inline uint32_t time_to_word(int64_t t) { return static_cast<uint32_t>(t); }

}  // namespace dv
