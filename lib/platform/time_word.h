// 32-bit time words: hub notices, archive records and state messages carry
// seconds since 1970 in 32 bits. They are read as unsigned, so they stay good
// until 2106 and hold the same bytes as the signed words before 2038; compared
// and converted as 64-bit values (the board's time_t is 64 bits wide).
//
// Past the last second a word holds (2106-02-07 06:28:15 UTC) no word tells
// the time: a word must never wrap to 1970 there. time_to_word holds at the
// nearest end instead, and a program that would write a wrong time into a
// record checks time_fits_word first, says so once (note_past_last_word) and
// refuses.
#pragma once

#include <cstdint>
#include <ctime>

static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (build with -D_TIME_BITS=64)");

namespace dv {

// The last second a time word holds: 2106-02-07 06:28:15 UTC.
inline constexpr int64_t kLastWordTime = 0xFFFFFFFF;

// What a program logs, once, when its clock has passed kLastWordTime, before
// the words of what it does instead.
inline constexpr char kPastLastWordText[] =
    "Clock past 2106-02-07 06:28:15 UTC: time words would wrap";

// Follows whether the clock (now) has passed kLastWordTime: *past says so
// afterwards, and the passing is logged once per passing as
// "<kPastLastWordText>, <then>", then naming what the program does instead.
// Returns *past.
bool note_past_last_word(int64_t now, bool* past, const char* then);

inline int64_t time_from_word(uint32_t w) { return static_cast<int64_t>(w); }
inline int64_t time_from_word(int32_t w) { return time_from_word(static_cast<uint32_t>(w)); }

// True when a word can hold time t (1970 up to kLastWordTime).
inline bool time_fits_word(int64_t t) { return t >= 0 && t <= kLastWordTime; }

// The word for a time. Every 32-bit time word a program writes goes through
// here, every one it reads through time_from_word; comparisons and
// differences are made on the 64-bit values. A time a word cannot hold gives
// the nearest word (0 before 1970, 0xFFFFFFFF past 2106), never its low 32
// bits: a clock past 2106 must not read as 1970.
inline uint32_t time_to_word(int64_t t) {
  if (t < 0) return 0;
  if (t > kLastWordTime) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(t);
}

}  // namespace dv
