// NMEA 0183 as gpsread reads it: sentences cut out of the serial byte stream,
// their checksums, the satellites-in-view count of $GPGSV and the fields of
// $GPRMC that make the position line and the clock check.
//
// Pure functions over bytes: no I/O, so the parsers are unit tested and fuzzed
// on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dv {

// Bytes a sentence may take, its line end and a closing NUL included. NMEA
// allows 82; the room is for receivers that send longer proprietary ones.
constexpr size_t kNmeaBufferSize = 4096;

// Cuts sentences out of a byte stream: a '$' starts one (dropping anything
// half assembled), a line feed ends it, bytes outside a sentence are dropped.
// A sentence that does not fit the buffer is dropped whole, up to the next
// '$': it is never wrapped round into the start of the buffer, where its tail
// would pass for a sentence of its own. A NUL byte, which no receiver sends,
// drops the sentence it falls into for the same reason.
class NmeaAssembler {
 public:
  // Takes one byte. True when it completed a sentence: sentence() then holds
  // it, from '$' to the line feed, until the next call.
  bool feed(uint8_t byte);

  std::string_view sentence() const { return std::string_view(buf_, len_); }
  // NUL-terminated copy of sentence() (valid until the next feed).
  const char* c_str() const { return buf_; }
  // Sentences dropped so far for being too long or holding a NUL.
  uint64_t dropped() const { return dropped_; }

 private:
  char buf_[kNmeaBufferSize];
  size_t len_ = 0;
  bool in_sentence_ = false;
  bool complete_ = false;
  uint64_t dropped_ = 0;
};

// True when the sentence has a '*' followed by two hexadecimal digits equal
// to the XOR of every byte between the leading '$' and that '*'.
bool nmea_checksum_ok(std::string_view sentence);

// True when the sentence is of this kind: "$GPRMC" followed by ','.
bool nmea_is(std::string_view sentence, std::string_view tag);

// The satellites in view of a $GPGSV sentence (its third field); 0 when the
// field is missing, empty or not a number.
int nmea_gsv_in_view(std::string_view sentence);

// The fields of $GPRMC that gpsread uses, by position (an empty field stays
// empty and does not shift the ones after it).
struct RmcFields {
  std::string time;  // hhmmss[.sss], UTC
  bool fix = false;  // status 'A'
  std::string latitude;
  std::string longitude;
  std::string speed;   // knots
  std::string course;  // degrees
  std::string date;    // ddmmyy
};

RmcFields nmea_parse_rmc(std::string_view sentence);

// The labels of the position line, from the configuration. They are plain
// text: nothing in them is a format.
struct PositionLabels {
  std::string latitude = "lat:";
  std::string longitude = "lon:";
  std::string speed = "speed:";
  std::string direction = "dir:";
};

// "lat:4807.038 lon:01131.000 speed:022.4 dir:084.4": each present field
// with its label, separated by single blanks.
std::string position_line(const RmcFields& f, const PositionLabels& labels);

// The UTC time that the date and time fields name (year 2000 + yy), as
// seconds since 1970. False when either field is missing or out of range.
bool rmc_utc_seconds(const RmcFields& f, int64_t* seconds);

// When a GPS time that is off from the clock runs the clock script. A script
// that fails leaves the clock off, and every following reading would run it
// again: a reading that tells the same time as the last one given to the
// script (carried forward by the time elapsed since) waits for a pause
// after that run. A reading that tells another time - a receiver whose first
// fix carried a stale date and whose next one is right - runs it at once.
class ClockSyncGuard {
 public:
  // Seconds a reading that agrees with the last run waits after it.
  static constexpr int64_t kPauseSeconds = 60;
  // Readings closer than this (after carrying forward) tell the same time,
  // whatever the tolerance: both sides count in whole seconds.
  static constexpr int64_t kSameSeconds = 2;

  // gps: the reading (seconds since 1970); elapsed: a monotonic clock in
  // seconds; tolerance: the allowed clock difference. True when the script
  // is to run now with this reading (which it then remembers).
  bool should_run(int64_t gps, int64_t elapsed, int64_t tolerance);

 private:
  bool ran_ = false;
  int64_t last_gps_ = 0;
  int64_t last_run_ = 0;
};

}  // namespace dv
