/*
 * Implements the NMEA helpers. NmeaAssembler builds one sentence at a time in a fixed buffer, and
 * the free functions read that sentence: checksum, tag, fields by position. rmc_utc_seconds turns
 * the RMC time and date into epoch seconds, and ClockSyncGuard compares such readings with a
 * monotonic count to decide whether the clock script runs.
 */
#include "peripherals/gpsread/nmea.h"

#include <ctime>

#include "lib/platform/text.h"

namespace dv {

bool NmeaAssembler::feed(uint8_t byte) {
  // A completed sentence stays readable until the next call, so it is cleared here on the
  // following byte rather than at its line feed.
  if (complete_) {
    complete_ = false;
    len_ = 0;
    buf_[0] = '\0';
  }
  // A '$' restarts even in the middle of a sentence, and the partial bytes are discarded without
  // counting in dropped_.
  if (byte == '$') {
    buf_[0] = '$';
    buf_[1] = '\0';
    len_ = 1;
    in_sentence_ = true;
    return false;
  }
  if (!in_sentence_) return false;
  // One byte must stay free for the NUL after the line feed.
  if (byte == '\0' || len_ + 2 > kNmeaBufferSize) {
    in_sentence_ = false;
    len_ = 0;
    buf_[0] = '\0';
    ++dropped_;
    return false;
  }
  buf_[len_++] = static_cast<char>(byte);
  buf_[len_] = '\0';
  if (byte != '\n') return false;
  in_sentence_ = false;
  complete_ = true;
  return true;
}

bool nmea_checksum_ok(std::string_view s) {
  if (s.empty() || s[0] != '$') return false;
  size_t star = s.find('*');
  // Two characters must follow '*': in "$X*4", star is 2 and 2 + 3 > 4.
  if (star == std::string_view::npos || star + 3 > s.size()) return false;
  int hi = hex_digit(s[star + 1]);
  int lo = hex_digit(s[star + 2]);
  if (hi < 0 || lo < 0) return false;
  // Nothing but the line end may follow the two digits.
  for (size_t i = star + 3; i < s.size(); ++i) {
    if (s[i] != '\r' && s[i] != '\n') return false;
  }
  uint8_t sum = 0;
  // The XOR runs from after '$' up to '*'; for "$AB*03", 0x41 ^ 0x42 = 0x03.
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<uint8_t>(s[i]);
  return sum == static_cast<uint8_t>(hi * 16 + lo);
}

bool nmea_is(std::string_view s, std::string_view tag) {
  // Requiring ',' after the tag keeps "$GPRMC" from matching "$GPRMCX,"; the size test keeps
  // s[tag.size()] in range.
  return s.size() > tag.size() && s.substr(0, tag.size()) == tag && s[tag.size()] == ',';
}

namespace {

bool is_separator(char c) { return c == ',' || c == '*' || c == '\r' || c == '\n'; }

// Field n (1 = the first after the sentence's tag), by position.
std::string_view field(std::string_view s, int n) {
  // Counting starts after the first ',', so the tag is never field 0.
  size_t pos = s.find(',');
  if (pos == std::string_view::npos) return {};
  ++pos;
  for (int i = 1;; ++i) {
    size_t end = pos;
    while (end < s.size() && !is_separator(s[end])) ++end;
    if (i == n) return s.substr(pos, end - pos);
    // The fields end at the checksum or the line end.
    if (end >= s.size() || s[end] != ',') return {};
    pos = end + 1;
  }
}

// The value of exactly n decimal digits at p, or -1.
int digits(std::string_view s, size_t p, size_t n) {
  // Text that is too short is refused, so a time of "1234" has no seconds.
  if (p + n > s.size()) return -1;
  int v = 0;
  for (size_t i = p; i < p + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

int nmea_gsv_in_view(std::string_view s) {
  std::string_view f = field(s, 3);
  int v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return 0;
    // The value stops growing once it passes 9999, so it is at most 99999 and cannot overflow.
    if (v > 9999) return v;  // no receiver sees more; keeps the number small
    v = v * 10 + (c - '0');
  }
  return v;
}

RmcFields nmea_parse_rmc(std::string_view s) {
  RmcFields f;
  f.time = field(s, 1);
  // Only exactly "A" counts as a fix; "V" or an empty field do not.
  f.fix = field(s, 2) == "A";
  f.latitude = field(s, 3);
  f.longitude = field(s, 5);
  f.speed = field(s, 7);
  f.course = field(s, 8);
  f.date = field(s, 9);
  return f;
}

std::string position_line(const RmcFields& f, const PositionLabels& labels) {
  std::string line;
  auto add = [&line](const std::string& label, const std::string& value) {
    if (value.empty()) return;
    if (!line.empty()) line += ' ';
    line += label;
    line += value;
  };
  add(labels.latitude, f.latitude);
  add(labels.longitude, f.longitude);
  add(labels.speed, f.speed);
  add(labels.direction, f.course);
  return line;
}

bool rmc_utc_seconds(const RmcFields& f, int64_t* seconds) {
  int hh = digits(f.time, 0, 2), mi = digits(f.time, 2, 2), ss = digits(f.time, 4, 2);
  int dd = digits(f.date, 0, 2), mo = digits(f.date, 2, 2), yy = digits(f.date, 4, 2);
  if (hh < 0 || mi < 0 || ss < 0 || dd < 0 || mo < 0 || yy < 0) return false;
  // The date must be exactly six characters; the time may be longer, since its fractional seconds
  // are ignored.
  if (f.date.size() != 6) return false;
  // A leap second (60) is a valid reading.
  if (hh > 23 || mi > 59 || ss > 60 || dd < 1 || dd > 31 || mo < 1 || mo > 12) return false;
  struct tm t {};
  // yy 26 gives tm_year 126, the year 2026. Seconds stay out of tm and are added afterwards, so
  // 23:59:60 does not roll into the next day and fail the day check below.
  t.tm_year = 100 + yy;
  t.tm_mon = mo - 1;
  t.tm_mday = dd;
  t.tm_hour = hh;
  t.tm_min = mi;
  time_t v = timegm(&t);
  // timegm normalizes 31/02/26 to 3 March, so tm_mday becomes 3 and the date is refused.
  if (t.tm_mday != dd) return false;  // 31/02 and the like
  *seconds = static_cast<int64_t>(v) + ss;
  return true;
}

bool ClockSyncGuard::should_run(int64_t gps, int64_t elapsed, int64_t tolerance) {
  // For a last run with gps 1000 at elapsed 50, a reading of 1030 at elapsed 80 is expected to be
  // 1030, so apart is 0 and since is 30, and it waits. At elapsed 110 (since 60) or with a reading
  // of 5000, it runs.
  if (ran_) {
    const int64_t since = elapsed - last_run_;
    const int64_t expected = last_gps_ + since;
    const int64_t apart = gps > expected ? gps - expected : expected - gps;
    // The tolerance widens what counts as the same time; kSameSeconds is only the floor.
    const int64_t same = tolerance > kSameSeconds ? tolerance : kSameSeconds;
    if (apart <= same && since >= 0 && since < kPauseSeconds) return false;
  }
  ran_ = true;
  last_gps_ = gps;
  last_run_ = elapsed;
  return true;
}

}  // namespace dv
