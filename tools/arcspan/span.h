// The time span of an archive folder: the time of the oldest group (the first
// index record of every index file) and of the newest (the last whole index
// record of every index file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace arcspan {

// True for the names of index files the recorder writes: eight hexadecimal
// digits and ".id3", nothing before or after (not "x00000000.id3", not
// "00000000.id3.bak", not a copy's "00000000 (1).id3").
bool is_index_name(std::string_view name);

// The times one index file contributes: those of its first and of its last
// whole record. whole is false when the file holds no whole record; it then
// contributes nothing.
struct IndexTimes {
  bool whole = false;
  int64_t first = 0;
  int64_t last = 0;
};

// From the bytes of a whole index file.
IndexTimes index_times_of(const uint8_t* data, size_t size);
// From an open index file (read with pread; the file offset is left alone).
// A file that cannot be read contributes nothing.
IndexTimes index_times_of_file(int fd);

// The oldest and newest times found so far. The search starts with the oldest
// at the current time and the newest at 0, so a record from the future never
// moves the oldest time.
struct SpanTotals {
  int64_t oldest = 0;
  int64_t newest = 0;
};

SpanTotals span_start(int64_t now);

// Adds one index file; reports whether it lowered the oldest and raised the
// newest time.
struct SpanStep {
  bool lowered = false;
  bool raised = false;
};
SpanStep span_add(SpanTotals* totals, const IndexTimes& t);

// A folder without any newest time reports the current time as its newest.
void span_finish(SpanTotals* totals, int64_t now);

// "hh:mm:ss dd/mm/yyyy" in local time (utc false) or UTC.
std::string span_time_text(int64_t t, bool utc);

}  // namespace arcspan
