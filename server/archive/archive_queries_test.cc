/*
 * Checks the activity, event search and event bundle queries against two small sets written by the
 * test kit. Each reply is read back from the other end of a socket pair and compared byte for byte
 * with an answer built by hand. SetUp writes the sets and forces UTC, so the 19-character times
 * made by local() parse back to the same seconds. reader() builds a time-sorted list by scanning
 * the folder instead of reading a list file. Each query syncs before it returns, so received() can
 * drain the socket without waiting.
 */
#include "server/archive/archive_queries.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "lib/archive/archive_testkit.h"
#include "server/archive/archive_command.h"
#include "lib/platform/le.h"

namespace dv::server {
namespace {

constexpr int32_t T = 1700000000;

// Formats t as "dd/mm/YYYY,HH:MM:SS", 19 characters, the width the queries slice their time
// arguments to; "from,to,NNN" built from two of these is exactly 43 characters.
std::string local(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  char b[32];
  strftime(b, sizeof b, "%d/%m/%Y,%H:%M:%S", &tm);
  return b;
}

// One group of pictures to write: a key frame on stream 0 at level0, a frame on stream 16 only
// when level16 is not 0, and an alarm text on the given stream.
struct Group {
  int32_t time;
  uint8_t level0;   // stream 0
  uint8_t level16;  // stream 16
  int alarm;        // text stream with an alarm, -1: none
};

// Every set declares the same four streams (video 0, text 8 and 9, audio 16), so the activity rows
// and event stream numbers expected below depend only on the groups passed in. ASSERT_EQ here ends
// only this function, not the test.
void build_set(const std::string& folder, uint32_t set, const std::vector<Group>& groups) {
  ArcSetBuilder b(arc_build_file_header("dev", {{0, ARC_TYPE_VIDEO, "mpeg4", "cam", ""},
                                                {8, ARC_TYPE_TEXT, "text", "motion", ""},
                                                {9, ARC_TYPE_TEXT, "text", "door", ""},
                                                {16, ARC_TYPE_AUDIO, "adpcm", "mic", ""}}));
  for (const Group& g : groups) {
    b.begin_group(g.time);
    ArcFrame f;
    f.stream = 0;
    f.level = g.level0;
    b.add_frame(f, "KEY");
    if (g.level16 != 0) {
      f.stream = 16;
      f.level = g.level16;
      b.add_frame(f, "pcm");
    }
    if (g.alarm >= 0) b.add_text(static_cast<uint8_t>(g.alarm), "alarm", true);
    b.end_group();
  }
  b.close();
  ASSERT_EQ(b.write(folder, set, true), 0);
}

struct ArchiveQueriesTest : ::testing::Test {
  std::string folder;
  int sv[2] = {-1, -1};

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char t[] = "/tmp/arcqueries_testXXXXXX";
    folder = std::string(mkdtemp(t)) + "/";
    // Set 1: six groups two seconds apart; set 2 after a gap, with a long
    // quiet stretch inside.
    build_set(folder, 1,
              {{T, 10, 0, -1},
               {T + 2, 20, 0, -1},
               {T + 4, 30, 0, 8},
               {T + 6, 40, 5, -1},
               {T + 8, 50, 0, 9},
               {T + 10, 60, 0, -1}});
    // Set 2 holds two groups 30 seconds apart, so a bucket can fall between its records; that is
    // the case the far-record rule in add_levels is tested on.
    build_set(folder, 2, {{T + 100, 7, 0, -1}, {T + 130, 9, 0, 8}});
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  }
  void TearDown() override {
    close(sv[0]);
    close(sv[1]);
    std::filesystem::remove_all(folder);
  }
  // The list file named here does not exist; the scanner supplies the list instead, sorted by time
  // as the queries' binary searches and backward walks expect.
  ArchiveReader reader() {
    ArchiveReader r(folder, folder + "no-list-file");
    FileListScanner s(folder);
    s.scan(false);
    r.set_list(file_list_time_sort(s.scanned()));
    return r;
  }
  // Polls with a zero timeout and stops at the first empty read, so an empty result means nothing
  // was sent, not that the reply is late.
  std::vector<uint8_t> received() {
    std::vector<uint8_t> out;
    uint8_t b[65536];
    struct pollfd p = {sv[1], POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t k = read(sv[1], b, sizeof b);
      if (k <= 0) break;
      out.insert(out.end(), b, b + k);
    }
    return out;
  }
};

// Expected activity map: the head with the row count and the little-endian bucket count, then each
// row as its stream number followed by one level per bucket.
std::vector<uint8_t> activity_map(uint16_t n, const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<uint8_t> m = {'V',
                            'T',
                            'C',
                            'A',
                            static_cast<uint8_t>(rows.size()),
                            static_cast<uint8_t>(n & 0xFF),
                            static_cast<uint8_t>(n >> 8)};
  for (const std::vector<uint8_t>& r : rows) m.insert(m.end(), r.begin(), r.end());
  return m;
}

// Mirrors encode_event: a 17-byte head of magic, time, set, index and stream count, followed by
// the stream numbers.
std::vector<uint8_t> event_record(int32_t time, int32_t file, int32_t index,
                                  std::vector<uint8_t> streams) {
  std::vector<uint8_t> b(17);
  put_u32le(b.data(), 0x45564E54);
  put_i32le(b.data() + 4, time);
  put_i32le(b.data() + 8, file);
  put_i32le(b.data() + 12, index);
  b[16] = static_cast<uint8_t>(streams.size());
  b.insert(b.end(), streams.begin(), streams.end());
  return b;
}
const std::vector<uint8_t> kEmpty = event_record(-1, -1, -1, {});

// Each pair of neighbouring cases straddles one boundary: the widest bucket that still reads the
// finer file, then the first width that reads the coarser one, up to a width far beyond any span.
TEST(ActivityExtension, BucketWidthChoosesTheSummary) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "id3"},   {17, "id3"},   {18, "30m"},  {35, "30m"},      {36, "1h"},
      {215, "1h"},  {216, "6h"},   {431, "6h"},  {432, "12h"},     {863, "12h"},
      {864, "24h"}, {6047, "24h"}, {6048, "7d"}, {1LL << 40, "7d"}};
  for (const auto& [w, ext] : cases) EXPECT_STREQ(activity_extension(w), ext) << w;
}

TEST_F(ArchiveQueriesTest, ActivityTakesTheHighestLevelPerBucket) {
  ArchiveReader r = reader();
  SocketSender out(sv[0], nullptr);
  // Span 10 over 5 buckets gives [T,T+1], [T+2,T+3], [T+4,T+5], [T+6,T+7] and [T+8,T+10], since
  // the last bucket runs to `to`. Stream 0 therefore gets 10, 20, 30, 40 and max(50,60)=60, and
  // stream 16 gets its 5 in the fourth bucket. The rows for streams 1, 2, 3 and 17 stay zero
  // because the sets never record them.
  ASSERT_TRUE(send_activity(r, out, local(T) + "," + local(T + 10) + ",005"));
  EXPECT_EQ(received(), activity_map(5, {{0, 10, 20, 30, 40, 60},
                                         {1, 0, 0, 0, 0, 0},
                                         {2, 0, 0, 0, 0, 0},
                                         {3, 0, 0, 0, 0, 0},
                                         {16, 0, 0, 0, 5, 0},
                                         {17, 0, 0, 0, 0, 0}}));
}

TEST_F(ArchiveQueriesTest, ActivityLeavesOutStrippedAndHiddenChannels) {
  ArchiveReader r = reader();
  // strip and hidden each drop a row, and the head's channel count falls from 6 to 4 with them.
  r.strip[2] = 1;
  r.hidden[17] = 1;
  SocketSender out(sv[0], nullptr);
  ASSERT_TRUE(send_activity(r, out, local(T) + "," + local(T + 10) + ",005"));
  EXPECT_EQ(received(), activity_map(5, {{0, 10, 20, 30, 40, 60},
                                         {1, 0, 0, 0, 0, 0},
                                         {3, 0, 0, 0, 0, 0},
                                         {16, 0, 0, 0, 5, 0}}));
}

TEST_F(ArchiveQueriesTest, ActivityIgnoresARecordFarBeforeTheBucket) {
  // Buckets [100,109], [110,119], [120,130]: the middle one holds no record
  // of its own, and the record of second 100 lies ten seconds before it.
  ArchiveReader r = reader();
  // Stripping every slot but stream 0 leaves a single row, which keeps the expected maps short.
  r.strip[1] = r.strip[2] = r.strip[3] = r.strip[16] = r.strip[17] = 1;
  SocketSender out(sv[0], nullptr);
  ASSERT_TRUE(send_activity(r, out, local(T + 100) + "," + local(T + 130) + ",003"));
  // The last bucket spans the records of T+100 and T+130 and keeps the higher level, 9. The middle
  // bucket finds only the T+100 record, 10 seconds before its start, which is beyond the 5-second
  // limit, so it stays 0.
  EXPECT_EQ(received(), activity_map(3, {{0, 7, 0, 9}}));
}

TEST_F(ArchiveQueriesTest, ActivityOfADayReadsTheDaySummary) {
  ArchiveReader r = reader();
  r.strip[1] = r.strip[2] = r.strip[3] = r.strip[16] = r.strip[17] = 1;
  // A 86400-second span over 100 buckets makes buckets 864 seconds wide, the first width that
  // reads the 24h summary.
  std::string day = local(T - 3600) + "," + local(T + 86400 - 3600) + ",100";
  SocketSender out(sv[0], nullptr);
  ASSERT_TRUE(send_activity(r, out, day));
  std::vector<uint8_t> row(101, 0);
  // The sets start 3600 seconds after `from`, and 3600/864 gives bucket 4. row[0] is the stream
  // number 0 and precedes the levels, hence the +1.
  row[1 + 3600 / 864] = 60;  // both sets lie in the bucket of second 3600
  EXPECT_EQ(received(), activity_map(100, {row}));
  // Without the day summary the query fails with a map of no buckets; the
  // index itself is not consulted.
  std::filesystem::remove(folder + "00000002.24h");
  ASSERT_FALSE(send_activity(r, out, day));
  // Set 2 is the newest and is visited first, so the failed cache ends the query at once. The
  // reply gives 1 channel and 0 buckets, followed by the stream number 0 with no levels.
  EXPECT_EQ(received(), (std::vector<uint8_t>{'V', 'T', 'C', 'A', 1, 0, 0, 0}));
}

TEST_F(ArchiveQueriesTest, ActivityOverCenturiesStaysIn64Bits) {
  ArchiveReader r = reader();
  r.strip[1] = r.strip[2] = r.strip[3] = r.strip[16] = r.strip[17] = 1;
  // Multiplying bucket numbers up to 999 by a span of about 4.29e9 seconds needs more than 32
  // bits, and the buckets are wide enough to read the 7d summary.
  const int64_t from = 0, to = 4291747199;  // 01/01/1970 to 31/12/2105,23:59:59
  SocketSender out(sv[0], nullptr);
  ASSERT_TRUE(send_activity(r, out, local(from) + "," + local(to) + ",999"));
  std::vector<uint8_t> row(1000, 0);
  int64_t n = 0;
  while ((n + 1) * (to - from) / 999 <= T - from) ++n;
  // After the loop, n is the bucket whose range holds T, computed with the same integer division
  // as send_activity.
  row[1 + n] = 60;
  EXPECT_EQ(received(), activity_map(999, {row}));
}

TEST_F(ArchiveQueriesTest, ActivityRefusesZeroBucketsAndAnswersZerosWithoutList) {
  ArchiveReader r = reader();
  SocketSender out(sv[0], nullptr);
  // Refused, and answered with a map of no buckets.
  const std::vector<uint8_t> refused = {'V', 'T', 'C', 'A', 6, 0, 0, 0, 1, 2, 3, 16, 17};
  EXPECT_FALSE(send_activity(r, out, local(T) + "," + local(T + 10) + ",000"));
  EXPECT_EQ(received(), refused);
  // The digit parser stops at 'a', so "abc" counts as 0 buckets and is refused like "000".
  EXPECT_FALSE(send_activity(r, out, local(T) + "," + local(T + 10) + ",abc"));
  EXPECT_EQ(received(), refused);
  // Without a list file, refresh_list leaves the reader without a list. The query skips all
  // reading and still answers true with all-zero levels.
  ArchiveReader none(folder, folder + "no-list-file");
  none.refresh_list();
  none.strip[1] = none.strip[2] = none.strip[3] = none.strip[16] = none.strip[17] = 1;
  ASSERT_TRUE(send_activity(none, out, local(T) + "," + local(T + 10) + ",002"));
  EXPECT_EQ(received(), activity_map(2, {{0, 0, 0}}));
}

TEST_F(ArchiveQueriesTest, EventSearches) {
  struct Case {
    const char* name;
    std::string time;
    EventSearch mode;
    std::vector<uint8_t> strip;
    std::vector<uint8_t> reply;
  };
  using E = EventSearch;
  const Case cases[] = {
      {"current with event", local(T + 4), E::kCurrent, {}, event_record(T + 4, 1, 2, {8})},
      {"current without event", local(T + 6), E::kCurrent, {}, event_record(T + 6, 1, 3, {})},
      {"current in a gap: the set after it",
       local(T + 50),
       E::kCurrent,
       {},
       event_record(T + 100, 2, 0, {})},
      {"current out of range", local(T + 131), E::kCurrent, {}, kEmpty},
      {"current, bad time", "32/13/2025,25:61:61", E::kCurrent, {}, kEmpty},
      {"next after an event", local(T + 4), E::kNext, {}, event_record(T + 8, 1, 4, {9})},
      {"next before the archive starts at index 1",
       local(T - 50),
       E::kNext,
       {},
       event_record(T + 4, 1, 2, {8})},
      {"next skips hidden streams, crosses sets",
       local(T + 5),
       E::kNext,
       {9},
       event_record(T + 130, 2, 1, {8})},
      {"next from the last group", local(T + 130), E::kNext, {}, kEmpty},
      {"next after the archive", local(T + 131), E::kNext, {}, kEmpty},
      {"previous after the archive from the newest",
       local(T + 900),
       E::kPrevious,
       {},
       event_record(T + 8, 1, 4, {9})},
      {"previous skips stripped, crosses sets",
       local(T + 130),
       E::kPrevious,
       {9},
       event_record(T + 4, 1, 2, {8})},
      {"previous before the first event", local(T + 4), E::kPrevious, {}, kEmpty},
      {"previous before the archive", local(T - 1), E::kPrevious, {}, kEmpty},
  };
  // A fresh reader per case keeps one case's strip settings out of the next; the socket and the
  // reading side are shared.
  for (const Case& c : cases) {
    ArchiveReader r = reader();
    for (uint8_t s : c.strip) r.strip[s] = 1;
    SocketSender out(sv[0], nullptr);
    // Every case expects true: an empty record is a valid answer, and false would mean only that
    // sending failed.
    EXPECT_TRUE(send_event_search(r, out, archive_parse_time(c.time), c.mode)) << c.name;
    EXPECT_EQ(received(), c.reply) << c.name;
  }
}

TEST_F(ArchiveQueriesTest, EventRecordOfAGroupTheIndexMissesIsEmpty) {
  // The index record of set 1, group 2 points past the data file.
  std::string idx = folder + "00000001.id3";
  // Offset 2*24+8 is the data offset field of index record 2, 24 bytes per record. A far offset
  // makes the read of the group header fail.
  FILE* f = fopen(idx.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  uint8_t off[4];
  put_u32le(off, 0xFFFFFF00);
  fseek(f, 2 * 24 + 8, SEEK_SET);
  fwrite(off, 1, 4, f);
  fclose(f);
  // The reader is made after the index is patched, so it caches the patched record.
  ArchiveReader r = reader();
  SocketSender out(sv[0], nullptr);
  EXPECT_TRUE(send_event_search(r, out, T + 4, EventSearch::kCurrent));
  EXPECT_EQ(received(), kEmpty);
  // The search passes over it to the next event.
  EXPECT_TRUE(send_event_search(r, out, T, EventSearch::kNext));
  // Record 2 still carries its alarm byte, but event_of returns it without streams, so the search
  // moves on to the group at T+8.
  EXPECT_EQ(received(), event_record(T + 8, 1, 4, {9}));
}

std::vector<uint8_t> file_bytes(const std::string& p) {
  std::vector<uint8_t> b;
  FILE* f = fopen(p.c_str(), "rb");
  if (f == nullptr) return b;
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return b;
}

TEST_F(ArchiveQueriesTest, AllEventsBundlesTheEventFilesOfThePeriod) {
  // Builds the expected bundle: begin word and set count, then for each set its number, its .evt
  // size and the file's bytes, then the end word.
  auto bundle = [&](std::vector<uint32_t> sets) {
    std::vector<uint8_t> b(8);
    put_u32le(b.data(), 0xE5E5E506);
    put_u32le(b.data() + 4, static_cast<uint32_t>(sets.size()));
    for (uint32_t s : sets) {
      char name[32];
      snprintf(name, sizeof name, "%.8x.evt", s);
      std::vector<uint8_t> evt = file_bytes(folder + name);
      uint8_t h[8];
      put_u32le(h, s);
      put_u32le(h + 4, static_cast<uint32_t>(evt.size()));
      b.insert(b.end(), h, h + 8);
      b.insert(b.end(), evt.begin(), evt.end());
    }
    uint8_t e[4];
    put_u32le(e, 0xE5E5E507);
    b.insert(b.end(), e, e + 4);
    return b;
  };
  ArchiveReader r = reader();
  SocketSender out(sv[0], nullptr);
  ASSERT_FALSE(file_bytes(folder + "00000001.evt").empty());
  ASSERT_TRUE(send_all_events(r, out, T, T + 200));
  EXPECT_EQ(received(), bundle({1, 2}));
  // A period inside one set's span does not list that set.
  ASSERT_TRUE(send_all_events(r, out, T + 5, T + 6));
  EXPECT_EQ(received(), bundle({}));
  // Both ends are inclusive: the period touches the last group of set 1 and the first of set 2.
  ASSERT_TRUE(send_all_events(r, out, T + 10, T + 100));
  EXPECT_EQ(received(), bundle({1, 2}));
  // A missing event file is sent with size 0.
  std::filesystem::remove(folder + "00000002.evt");
  // Only set 2 ends in this period. Its missing file still gets an entry of set number 2 and size
  // 0 with no content, inserted after the bundle head.
  ASSERT_TRUE(send_all_events(r, out, T + 120, T + 200));
  std::vector<uint8_t> want = bundle({});
  put_u32le(want.data() + 4, 1);
  const uint8_t entry[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.begin() + 8, entry, entry + 8);
  EXPECT_EQ(received(), want);
}

}  // namespace
}  // namespace dv::server
