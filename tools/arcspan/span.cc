/*
 * Reads the group time from the first and the last whole record of an index file, either from
 * bytes in memory or from an open descriptor. It then folds those times into a running oldest and
 * newest pair, driven as span_start, one span_add per file, then span_finish. Both readers fill an
 * IndexTimes whose whole flag gates every later step, and span_time_text formats the resulting
 * times.
 */
#include "tools/arcspan/span.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "lib/archive/archive_format.h"
#include "lib/archive/last_record.h"
#include "lib/platform/le.h"
#include "lib/platform/time_word.h"

namespace arcspan {
namespace {

constexpr size_t kRecord = dv::ARC_INDEX_RECORD_SIZE;
constexpr size_t kTimeAt = 4;  // the group time inside an index record

// The word is read as unsigned little-endian at offset 4; the tests expect a word of 0x80000002 to
// come back as 0x80000002, not as a negative time.
int64_t record_time(const uint8_t* record) {
  return dv::time_from_word(dv::get_u32le(record + kTimeAt));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Loops over short reads and retries on EINTR; reaching end of file (r == 0) before n bytes, or
// any other error, gives false.
bool pread_whole(int fd, uint8_t* out, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool is_index_name(std::string_view name) {
  constexpr std::string_view kExt = ".id3";
  // The size check comes first so substr(8) always has the extension to compare; the extension
  // match is case-sensitive, while the digits take either case.
  if (name.size() != 8 + kExt.size() || name.substr(8) != kExt) return false;
  for (size_t i = 0; i < 8; ++i)
    if (!is_hex(name[i])) return false;
  return true;
}

IndexTimes index_times_of(const uint8_t* data, size_t size) {
  IndexTimes t;
  uint64_t last;
  // Fails for sizes with no whole record, such as 0 or 23 bytes; for 3 records plus 10 stray
  // bytes, last is the offset of the third record.
  if (!dv::arc_last_record_offset(size, &last)) return t;
  t.whole = true;
  t.first = record_time(data);
  t.last = record_time(data + last);
  return t;
}

IndexTimes index_times_of_file(int fd) {
  IndexTimes t;
  uint8_t first[kRecord], last[kRecord];
  if (!pread_whole(fd, first, kRecord, 0) || !dv::arc_read_last_record(fd, last)) return t;
  t.whole = true;
  t.first = record_time(first);
  t.last = record_time(last);
  return t;
}

SpanTotals span_start(int64_t now) {
  SpanTotals s;
  s.oldest = now;
  s.newest = 0;
  return s;
}

SpanStep span_add(SpanTotals* totals, const IndexTimes& t) {
  SpanStep step;
  if (!t.whole) return step;
  // The comparisons are strict, so a file that only ties the current oldest or newest is not
  // marked.
  if (t.first < totals->oldest) {
    totals->oldest = t.first;
    step.lowered = true;
  }
  if (t.last > totals->newest) {
    totals->newest = t.last;
    step.raised = true;
  }
  return step;
}

void span_finish(SpanTotals* totals, int64_t now) {
  // With no whole record added, oldest is also still now, so both totals report the current time.
  if (totals->newest == 0) totals->newest = now;
}

std::string span_time_text(int64_t t, bool utc) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  bool ok = utc ? gmtime_r(&tt, &tm) != nullptr : localtime_r(&tt, &tm) != nullptr;
  // A time the C library cannot convert prints as the zeroed tm, with day 00, month 01 and year
  // 1900.
  if (!ok) tm = {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2u:%.2u:%.2u %.2u/%.2u/%.4u", static_cast<unsigned>(tm.tm_hour),
                static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
                static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_mon + 1),
                static_cast<unsigned>(tm.tm_year + 1900));
  return buf;
}

}  // namespace arcspan
