/*
 * Checks arcspan's name filter, its two record readers and the oldest and newest folding against
 * tables of cases, building index files in memory with index_file. The reader test feeds each byte
 * layout to index_times_of and, through an in-memory file from memfd_create, to
 * index_times_of_file, and requires the same result from both. The time text test pins TZ to a
 * fixed rule, so local times do not depend on the machine.
 */
#include "tools/arcspan/span.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/platform/le.h"

namespace {

// An index file of records with the given times, plus `tail` bytes of a
// record still being written.
std::vector<uint8_t> index_file(const std::vector<uint32_t>& times, size_t tail = 0) {
  // Every byte starts as 0xEE, so the tail is nonzero and a cut-off record wrongly read as whole
  // would give a time no case expects; each whole record is zeroed before its time is written.
  std::vector<uint8_t> out(times.size() * 24 + tail, 0xEE);
  for (size_t i = 0; i < times.size(); ++i) {
    uint8_t* r = out.data() + i * 24;
    std::fill(r, r + 24, 0);
    r[1] = 6;
    // Offset 4 is where record_time in span.cc reads the little-endian time word.
    dv::put_u32le(r + 4, times[i]);
  }
  return out;
}

TEST(ArcspanName, OnlyEightHexDigitsAndTheIndexExtension) {
  struct Case {
    const char* name;
    bool index;
  } cases[] = {
      {"00000000.id3", true},      {"0000001f.id3", true},      {"ABCDEF09.id3", true},
      {"0000000.id3", false},      {"000000000.id3", false},    {"0000000g.id3", false},
      {"00000000.id3.bak", false}, {"x0000000.id3", false},     {"00000000.qvs3", false},
      {"00000000.id", false},      {"00000000 (1).id3", false}, {".id3", false},
      {"00000000.ID3", false},     {"0000-001.id3", false},     {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(arcspan::is_index_name(c.name), c.index) << c.name;
}

TEST(ArcspanIndexTimes, FirstAndLastWholeRecord) {
  struct Case {
    std::vector<uint32_t> times;
    size_t tail;
    bool whole;
    int64_t first, last;
  } cases[] = {
      {{}, 0, false, 0, 0},
      {{}, 23, false, 0, 0},
      {{100}, 0, true, 100, 100},
      {{100, 200, 300}, 0, true, 100, 300},
      // A record cut short at the end is not read: its bytes are no time.
      {{100, 200, 300}, 10, true, 100, 300},
      {{100, 200}, 23, true, 100, 200},
      // Time words are unsigned: after 2038 they go on counting up.
      {{0x7FFFFFFEu, 0x80000002u}, 0, true, 0x7FFFFFFE, 0x80000002LL},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = index_file(c.times, c.tail);
    arcspan::IndexTimes t = arcspan::index_times_of(bytes.data(), bytes.size());
    EXPECT_EQ(t.whole, c.whole);
    // first and last are only checked against the table when a record was read; the file
    // comparison below checks them in every case, both sides then being 0.
    if (c.whole) {
      EXPECT_EQ(t.first, c.first);
      EXPECT_EQ(t.last, c.last);
    }
    // The same from a file.
    int fd = memfd_create("index", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The whole buffer must reach the file, since a short write would change which records are
    // whole.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    arcspan::IndexTimes f = arcspan::index_times_of_file(fd);
    close(fd);
    EXPECT_EQ(f.whole, t.whole);
    EXPECT_EQ(f.first, t.first);
    EXPECT_EQ(f.last, t.last);
  }
}

TEST(ArcspanTotals, OldestAndNewestOverFiles) {
  const int64_t now = 1000;
  struct Case {
    const char* what;
    std::vector<arcspan::IndexTimes> files;
    int64_t oldest, newest;
    std::vector<std::pair<bool, bool>> marks;  // lowered, raised per file
  } cases[] = {
      {"no files: the current time twice", {}, now, now, {}},
      {"two sets", {{true, 100, 200}, {true, 300, 400}}, 100, 400, {{true, true}, {false, true}}},
      {"order does not matter",
       {{true, 300, 400}, {true, 100, 200}},
       100,
       400,
       {{true, true}, {true, false}}},
      {"a first record in the future leaves the oldest at now",
       {{true, 5000, 6000}},
       now,
       6000,
       {{false, true}}},
      {"a file without a whole record contributes nothing",
       {{false, 1, 2}},
       now,
       now,
       {{false, false}}},
      {"past 2038", {{true, 0x80000000LL, 0x80000010LL}}, now, 0x80000010LL, {{false, true}}},
  };
  for (const Case& c : cases) {
    // Each case starts from span_start(now), so earlier cases leave nothing behind.
    arcspan::SpanTotals s = arcspan::span_start(now);
    for (size_t i = 0; i < c.files.size(); ++i) {
      arcspan::SpanStep step = arcspan::span_add(&s, c.files[i]);
      // marks holds one pair per file; in the reversed case the second file lowers the oldest from
      // 300 to 100 but does not raise the newest of 400.
      EXPECT_EQ(step.lowered, c.marks[i].first) << c.what << " file " << i;
      EXPECT_EQ(step.raised, c.marks[i].second) << c.what << " file " << i;
    }
    // span_finish turns a newest still at 0, as in the cases with no whole record, into now.
    arcspan::span_finish(&s, now);
    EXPECT_EQ(s.oldest, c.oldest) << c.what;
    EXPECT_EQ(s.newest, c.newest) << c.what;
  }
}

TEST(ArcspanTimeText, LocalAndUtc) {
  // A POSIX TZ rule one hour east of UTC and two in summer time, so 1700000000 shows 22:13:20 in
  // UTC and 23:13:20 locally.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    int64_t t;
    bool utc;
    const char* text;
  } cases[] = {
      {0, true, "00:00:00 01/01/1970"},
      {1700000000, true, "22:13:20 14/11/2023"},
      {1700000000, false, "23:13:20 14/11/2023"},
      {1751328000, false, "02:00:00 01/07/2025"},  // summer time
      {0x80000000LL, true, "03:14:08 19/01/2038"},
  };
  for (const Case& c : cases) EXPECT_EQ(arcspan::span_time_text(c.t, c.utc), c.text) << c.t;
  // Returns to the default zone for later tests in the same process.
  unsetenv("TZ");
  tzset();
}

}  // namespace
