/*
 * Tests ArchiveReader against real sets in a temporary folder: the fixture writes set 1 with
 * groups at times 100, 102 and 104 and set 2 with groups at 110 and 112, saves a time-sorted file
 * list and has the reader load it. Every reply is written by send_gop into one end of a Unix
 * socket pair and drained without blocking from the other end, so tests compare raw reply bytes.
 * Expected bytes are rebuilt from the file header, 20-byte position headers, group offsets taken
 * from the .id3 records and a walk over the chunk words. Other tests damage index or data files,
 * or the peer, and check the error-mode replies and result codes.
 */
#include "lib/archivereader/archive_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/archive/archive_testkit.h"
#include "lib/platform/le.h"

namespace dv {
namespace {

// Stream numbers declared in the header; the reader's strip and hidden tables are indexed by them.
constexpr uint8_t kVideo = 0, kAudio = 5, kText = 9;

// mkdtemp fills in the XXXXXX in place, and the trailing slash lets file names be built by
// concatenation; the destructor removes the folder with everything written into it.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/arcreader_testXXXXXX";
    path = mkdtemp(t);
    path += "/";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Every sent reply starts with exactly these bytes, so tests use it both to build sets and to skip
// or expect the reply's file header.
std::vector<uint8_t> header() {
  return arc_build_file_header("dev", {{kVideo, ARC_TYPE_VIDEO, "mpeg4", "cam", ""},
                                       {kAudio, ARC_TYPE_AUDIO, "adpcm", "mic", ""},
                                       {kText, ARC_TYPE_TEXT, "text", "alarm", ""}});
}

// Only stream, frame number and time code vary between frames; a time code of 2500 on the P frame
// gives each group a largest time code of 2 whole seconds.
ArcFrame frame(uint8_t stream, uint32_t frame_no, uint16_t time_code) {
  ArcFrame f;
  f.stream = stream;
  f.frame_no = frame_no;
  f.time_code = time_code;
  f.level = 7;
  return f;
}

// Each group: a key frame, audio, a P frame of 70000 bytes (two chunks), an
// alarm text; time codes up to 2500 ms.
void build_set(const std::string& folder, uint32_t set, std::vector<int32_t> times) {
  ArcSetBuilder b(header());
  for (int32_t t : times) {
    b.begin_group(t);
    b.add_frame(frame(kVideo, 0, 0), "KEY" + std::to_string(t));
    b.add_frame(frame(kAudio, 0, 0), "audio");
    b.add_frame(frame(kVideo, 1, 2500), std::string(70000, 'p'));
    b.add_text(kText, "motion", true);
    b.end_group();
  }
  b.close();
  // ASSERT_EQ in a void helper only returns from the helper on failure; the calling test goes on.
  ASSERT_EQ(b.write(folder, set, false), 0);
}

std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct ArchiveReaderTest : ::testing::Test {
  TempDir dir;
  // Members are initialised in declaration order, so dir.path already holds the folder when the
  // reader is built.
  ArchiveReader reader{dir.path, dir.path + "archive.filelist"};
  int sv[2] = {-1, -1};

  void SetUp() override {
    // Both sets must exist before relist, which saves the list the reader then loads.
    build_set(dir.path, 1, {100, 102, 104});
    build_set(dir.path, 2, {110, 112});
    relist();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Large buffers let a whole reply, with its 70000-byte P frame, wait in the socket, since
    // send_gop runs on the test's thread before received() drains anything.
    int big = 4 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  void TearDown() override {
    close(sv[0]);
    // sv[1] is -1 when a test has closed the peer itself.
    if (sv[1] >= 0) close(sv[1]);
  }
  void relist() {
    // A full scan, not a quick one, so both sets are listed; the list is saved time-sorted and
    // refresh_list must accept it.
    FileListScanner s(dir.path);
    s.scan(false);
    ASSERT_EQ(file_list_save(dir.path + "archive.filelist", file_list_time_sort(s.scanned())), 0);
    ASSERT_TRUE(reader.refresh_list());
  }
  std::vector<uint8_t> received() {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    // recv with MSG_DONTWAIT returns -1 once the socket is empty, so this collects exactly what
    // send_gop has already written.
    for (;;) {
      ssize_t k = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
      if (k <= 0) break;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }
  GopResult get(ArcPosition p, GopMode mode = GopMode::kGet, int direction = 0) {
    SocketSender out(sv[0], nullptr);
    return reader.send_gop(out, p, mode, direction);
  }
  std::string name(uint32_t set, const char* ext) { return arc_file_name(dir.path, set, ext); }
  // Each index record is 24 bytes with the group's data-file offset at bytes 8 to 11; index 1
  // reads bytes 32 to 35.
  uint32_t group_offset(uint32_t set, int32_t index) {
    std::vector<uint8_t> id3 = read_file(name(set, "id3"));
    return get_u32le(id3.data() + index * 24 + 8);
  }
};

std::vector<uint8_t> position(ArcPosition p, int32_t time) {
  std::vector<uint8_t> h(20);
  arc_encode_position_header(p, time, h.data());
  return h;
}

void append(std::vector<uint8_t>* v, const std::vector<uint8_t>& w) {
  v->insert(v->end(), w.begin(), w.end());
}

// The list lags behind the recorder: it shows set 1 with two groups only.
// A time past its end makes the reader read the newest sets from the disc,
// counting whole groups only.
TEST_F(ArchiveReaderTest, ATimePastTheListLooksAtTheLiveEdge) {
  FileListEntry stale;
  uint64_t size = 0;
  ASSERT_TRUE(file_list_examine(dir.path, 1, &stale, &size));
  stale.count = 2;
  stale.end = 102;
  reader.set_list({stale});
  ArcPosition p;
  // 111 lies beyond the stale end 102, so the reader reads the sets from disc; it falls between
  // set 2's groups at 110 and 112 and is answered with the later one, index 1.
  EXPECT_TRUE(reader.position_by_time(111, &p));
  EXPECT_EQ(p, (ArcPosition{2, 1}));
  ASSERT_EQ(reader.list().size(), 2u);
  EXPECT_EQ(reader.list()[0].count, 3);
  EXPECT_EQ(reader.list()[0].end, 104);
  EXPECT_EQ(reader.list()[1].end, 112);
  // A time after everything: one past the newest group, whatever the list
  // said before.
  EXPECT_FALSE(reader.position_by_time(113, &p));
  // One past set 2's last group, index 1.
  EXPECT_EQ(p, (ArcPosition{2, 2}));
  EXPECT_TRUE(reader.after_archive(113));

  // Set 3 is being written: its last index record is ahead of its data (the
  // group cut inside its P frame), so only its first group counts; cut
  // inside the first group too, the set does not count at all.
  build_set(dir.path, 3, {120, 122});
  const uint32_t second = group_offset(3, 1);
  // second + 3000 ends inside the second group's P frame, so that group's index record points at
  // an incomplete group.
  std::filesystem::resize_file(name(3, "qvs3"), second + 3000);
  // Setting the stale list again makes the reader find the newest sets once more.
  reader.set_list({stale});
  EXPECT_TRUE(reader.position_by_time(120, &p));
  EXPECT_EQ(p, (ArcPosition{3, 0}));
  ASSERT_EQ(reader.list().size(), 3u);
  EXPECT_EQ(reader.list()[2].count, 1);
  EXPECT_EQ(reader.list()[2].end, 120);
  EXPECT_FALSE(reader.position_by_time(122, &p));
  EXPECT_EQ(p, (ArcPosition{3, 1}));
  // Cut 20 bytes into the first group, set 3 has no whole group and drops out of the list.
  std::filesystem::resize_file(name(3, "qvs3"), group_offset(3, 0) + 20);
  reader.set_list({stale});
  EXPECT_FALSE(reader.position_by_time(120, &p));
  EXPECT_EQ(reader.list().size(), 2u);

  // An empty list (the manager has not scanned yet) reads the whole folder.
  std::filesystem::remove(name(3, "qvs3"));
  std::filesystem::remove(name(3, "id3"));
  reader.set_list({});
  EXPECT_TRUE(reader.position_by_time(103, &p));
  EXPECT_EQ(p, (ArcPosition{1, 2}));
  EXPECT_EQ(reader.list().size(), 2u);
}

TEST_F(ArchiveReaderTest, NormaliseMovesAcrossSets) {
  struct Case {
    ArcPosition in;
    bool ok;
    ArcPosition out;
  } cases[] = {
      {{1, 0}, true, {1, 0}},      {{2, -1}, true, {1, 2}}, {{1, 3}, true, {2, 0}},
      {{1, 4}, true, {2, 1}},      {{2, -3}, true, {1, 0}}, {{2, -4}, false, {}},
      {{2, 2}, false, {}},         {{9, 0}, false, {}},     {{1, INT32_MAX}, false, {}},
      {{2, INT32_MIN}, false, {}},
  };
  // Set 1 holds indices 0 to 2 and set 2 holds 0 to 1, so (2,-1) steps back to (1,2), (1,3) and
  // (1,4) spill into set 2, (2,-3) reaches (1,0), while (2,-4), (2,2), an unlisted set and the
  // extreme indices fail.
  for (const Case& c : cases) {
    ArcPosition p = c.in;
    EXPECT_EQ(reader.normalise(&p), c.ok) << c.in.file << "," << c.in.index;
    if (c.ok) {
      EXPECT_EQ(p, c.out) << c.in.file << "," << c.in.index;
    }
  }
  EXPECT_EQ(reader.start_position(), (ArcPosition{1, 0}));
  EXPECT_EQ(reader.stop_position(), (ArcPosition{2, 0}));
}

TEST_F(ArchiveReaderTest, SearchAndPositionByTime) {
  ASSERT_TRUE(reader.cache_index(1));
  struct Search {
    int64_t t;
    int mode;
    bool found;
    int32_t index;
  } searches[] = {
      {99, 1, false, 0}, {105, 1, false, 2}, {100, 1, true, 0},  {104, -1, true, 2},
      {101, 1, true, 1}, {101, -1, true, 0}, {103, -1, true, 1}, {104, 1, true, 2},
  };
  // Mode 1 takes the group at or after t (101 gives index 1, time 102) and mode -1 the group at or
  // before it (101 gives index 0, time 100); a time before 100 or after 104 returns false with the
  // nearer end's index, 0 or 2.
  for (const Search& s : searches) {
    int32_t i = -9;
    EXPECT_EQ(reader.search_cached(s.t, s.mode, &i), s.found) << s.t;
    EXPECT_EQ(i, s.index) << s.t << " mode " << s.mode;
  }
  struct ByTime {
    int64_t t;
    bool ok;
    ArcPosition p;
  } times[] = {
      {100, true, {1, 0}}, {103, true, {1, 2}}, {104, true, {1, 2}},  {107, true, {2, 0}},
      {112, true, {2, 1}}, {99, false, {1, 0}}, {200, false, {2, 2}},
  };
  // A time in a gap takes the next group: 103 gives (1,2) at 104, 107 gives (2,0) at 110; 99 fails
  // at (1,0) and 200 fails one past the end, (2,2).
  for (const ByTime& c : times) {
    ArcPosition p;
    EXPECT_EQ(reader.position_by_time(c.t, &p), c.ok) << c.t;
    EXPECT_EQ(p, c.p) << c.t;
  }
  EXPECT_EQ(reader.position_time({1, 1}), 102);
  // An index past set 2's end is answered with its last group's time, and an unlisted set with -1.
  EXPECT_EQ(reader.position_time({2, 7}), 112);
  EXPECT_EQ(reader.position_time({5, 0}), -1);
}

TEST_F(ArchiveReaderTest, SharedBoundarySecondGoesToTheOlderSet) {
  build_set(dir.path, 3, {112, 120});
  reader.set_list({{1, 3, 100, 104, 0}, {2, 2, 110, 112, 0}, {3, 2, 112, 120, 0}});
  ArcPosition p;
  // Set 2 ends and set 3 starts at 112; the reader answers with set 2's last group.
  ASSERT_TRUE(reader.position_by_time(112, &p));
  EXPECT_EQ(p, (ArcPosition{2, 1}));
}

TEST_F(ArchiveReaderTest, GetSendsHeaderGroupAndNextPosition) {
  std::vector<uint8_t> data = read_file(name(1, "qvs3"));
  std::vector<uint8_t> hdr = header();
  uint32_t g0 = group_offset(1, 1), g1 = group_offset(1, 2);
  std::vector<uint8_t> want(hdr);
  append(&want, position({1, 1}, 102));
  want.insert(want.end(), data.begin() + g0, data.begin() + g1);
  append(&want, position({1, 2}, 104));
  // The closing header is group 1's own 13 bytes, rewritten: the word at offset 4 to the group's
  // time plus its largest time code, the word at 8 to the group's length g1 - g0, and byte 12, the
  // count of bytes that follow a group header, to 0.
  std::vector<uint8_t> closing(data.begin() + g0, data.begin() + g0 + 13);
  put_u32le(closing.data() + 4, 102 + 2);  // largest time code 2500 ms
  put_u32le(closing.data() + 8, g1 - g0);
  closing[12] = 0;
  append(&want, closing);
  ASSERT_EQ(get({1, 1}), GopResult::kSent);
  EXPECT_EQ(received(), want);
}

TEST_F(ArchiveReaderTest, WalkWrapsAtBothEnds) {
  struct Case {
    ArcPosition p;
    int direction;
    ArcPosition next;
    int32_t next_time;
  } cases[] = {
      {{2, 1}, 0, {1, 0}, 100}, {{1, 0}, ARC_BACKWARDS, {2, 0}, 110},
      {{1, 2}, 0, {2, 0}, 110}, {{2, 0}, ARC_BACKWARDS, {1, 2}, 104},
      {{1, 4}, 0, {1, 0}, 100},  // (1,4) is (2,1)
  };
  for (const Case& c : cases) {
    ASSERT_EQ(get(c.p, GopMode::kGet, c.direction), GopResult::kSent);
    std::vector<uint8_t> r = received();
    ASSERT_GE(r.size(), 33u);
    // A reply ends with a 20-byte position header and a 13-byte group header, so this slice is the
    // position of the next group.
    std::vector<uint8_t> tail(r.end() - 33, r.end() - 13);
    EXPECT_EQ(tail, position(c.next, c.next_time)) << c.p.file << "," << c.p.index;
  }
}

// Walks the units of a reply after the file header and the first position
// header: returns the streams and frame numbers of the chunks sent.
std::vector<std::pair<int, int>> units(const std::vector<uint8_t>& r, size_t from) {
  std::vector<std::pair<int, int>> out;
  // Skips the first position header, then the group header plus the number of bytes its byte 12
  // gives.
  size_t pos = from + 20;
  pos += 13 + r[pos + 12];
  while (pos + 4 <= r.size() && get_u32le(r.data() + pos) != ARC_POSITION_MAGIC) {
    ArcChunkWord c = arc_unpack_chunk_word(get_u32le(r.data() + pos));
    int fno = -1;
    size_t head = 4;
    // A video chunk that starts a frame carries 4 more head bytes, with the frame number at byte
    // 6; other chunks report -1.
    if (c.stream == kVideo && c.first) {
      fno = r[pos + 6];
      head = 8;
    }
    out.emplace_back(c.stream, fno);
    pos += head + c.length;
  }
  return out;
}

TEST_F(ArchiveReaderTest, GotoSendsKeyFramesAndTextsOnly) {
  ASSERT_EQ(get({2, 0}, GopMode::kGoto), GopResult::kSent);
  std::vector<uint8_t> r = received();
  EXPECT_EQ(units(r, header().size()),
            (std::vector<std::pair<int, int>>{{kVideo, 0}, {kText, -1}}));
  // GET with text stripped and audio hidden sends only video: frame 0, then frame 1 as its first
  // chunk and its second chunk, which has no frame number.
  reader.strip[kText] = 1;
  reader.hidden[kAudio] = 1;
  ASSERT_EQ(get({2, 0}, GopMode::kGet), GopResult::kSent);
  r = received();
  EXPECT_EQ(units(r, header().size()),
            (std::vector<std::pair<int, int>>{{kVideo, 0}, {kVideo, 1}, {kVideo, -1}}));
}

// The error-mode reply after the file header: position p, empty group,
// position next, empty group.
std::vector<uint8_t> error_reply(ArcPosition p, int32_t tp, ArcPosition n, int32_t tn) {
  // An empty group header is the group magic followed by zeros.
  std::vector<uint8_t> g(13, 0);
  put_u32le(g.data(), ARC_GROUP_MAGIC);
  std::vector<uint8_t> r = position(p, tp);
  append(&r, g);
  append(&r, position(n, tn));
  append(&r, g);
  return r;
}

TEST_F(ArchiveReaderTest, GroupOffsetsThatDoNotPointAtAGroupGiveErrorMode) {
  std::vector<uint8_t> id3 = read_file(name(1, "id3"));
  uint32_t hlen = static_cast<uint32_t>(header().size());
  uint32_t bad_offsets[] = {group_offset(1, 1) + 13,  // a chunk word
                            0,                        // the file header
                            0xFFFFFFF0u,              // past the end
                            static_cast<uint32_t>(read_file(name(1, "qvs3")).size()) - 2};
  for (uint32_t off : bad_offsets) {
    // Overwrites record 1's offset field, at 24 + 8, then rewrites the whole index file.
    put_u32le(id3.data() + 24 + 8, off);
    std::ofstream(name(1, "id3"), std::ios::binary)
        .write(reinterpret_cast<const char*>(id3.data()), id3.size());
    ASSERT_EQ(get({1, 1}), GopResult::kSent) << off;
    std::vector<uint8_t> r = received();
    ASSERT_GE(r.size(), hlen);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + hlen, r.end()),
              error_reply({1, 1}, 102, {1, 2}, 104))
        << off;
  }
}

TEST_F(ArchiveReaderTest, DataCutAnywhereIsAnsweredWithoutReadingPastIt) {
  std::vector<uint8_t> data = read_file(name(1, "qvs3"));
  size_t hlen = header().size();
  // Steps one byte at a time through the header and the first 200 bytes after it, then by 997; a
  // cut of 0 leaves an empty data file, which gives kNoData instead of a reply.
  for (size_t cut = 0; cut <= data.size(); cut += (cut < hlen + 200 ? 1 : 997)) {
    ASSERT_EQ(truncate(name(1, "qvs3").c_str(), static_cast<off_t>(cut)), 0);
    for (int32_t i = 0; i < 3; ++i) {
      GopResult res = get({1, i});
      if (cut == 0) {
        EXPECT_EQ(res, GopResult::kNoData);
        continue;
      }
      ASSERT_EQ(res, GopResult::kSent) << cut << " " << i;
      std::vector<uint8_t> r = received();
      // Every reply ends with the next position and a group header.
      ASSERT_GE(r.size(), 33u) << cut << " " << i;
      EXPECT_EQ(get_u32le(r.data() + r.size() - 33), ARC_POSITION_MAGIC) << cut << " " << i;
      EXPECT_EQ(get_u32le(r.data() + r.size() - 13), ARC_GROUP_MAGIC) << cut << " " << i;
    }
  }
}

TEST_F(ArchiveReaderTest, ForeignAndVanishedFiles) {
  // A data file of another kind: no header, no known stream.
  std::ofstream(name(2, "qvs3"), std::ios::binary) << std::string(300, '\x42');
  ASSERT_EQ(get({2, 0}), GopResult::kSent);
  EXPECT_EQ(received(), error_reply({2, 0}, 110, {2, 1}, 112));
  // diskkeeper removed set 1 after the list was read.
  unlink(name(1, "id3").c_str());
  EXPECT_EQ(get({1, 0}), GopResult::kNoIndex);
  unlink(name(2, "qvs3").c_str());
  EXPECT_EQ(get({2, 0}), GopResult::kNoData);
  EXPECT_EQ(get({7, 0}), GopResult::kNoPosition);
  // None of the failing calls wrote anything to the socket.
  EXPECT_TRUE(received().empty());
}

TEST_F(ArchiveReaderTest, UnknownStreamGivesErrorModeAfterTheGroupStarted) {
  std::vector<uint8_t> data = read_file(name(2, "qvs3"));
  uint32_t g0 = group_offset(2, 0);
  data[g0 + 13 + 13 + 3] = 0x33;  // the first chunk word's stream byte (after 1 alarm stream)
  std::ofstream(name(2, "qvs3"), std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), data.size());
  ASSERT_EQ(get({2, 0}), GopResult::kSent);
  std::vector<uint8_t> r = received();
  // Whatever was sent of group 0 before the unknown stream, the reply still ends with the next
  // position and an empty group header.
  std::vector<uint8_t> g(13, 0);
  put_u32le(g.data(), ARC_GROUP_MAGIC);
  std::vector<uint8_t> tail = position({2, 1}, 112);
  append(&tail, g);
  ASSERT_GE(r.size(), tail.size());
  EXPECT_EQ(std::vector<uint8_t>(r.end() - 33, r.end()), tail);
}

TEST_F(ArchiveReaderTest, PeerGoneStopsTheSender) {
  // With the peer closed, the first write fails and send_gop reports kSendFailed.
  close(sv[1]);
  sv[1] = -1;
  volatile std::sig_atomic_t stop = 0;
  SocketSender out(sv[0], &stop);
  EXPECT_EQ(reader.send_gop(out, {1, 0}, GopMode::kGet, 0), GopResult::kSendFailed);
}

TEST_F(ArchiveReaderTest, PeerThatNeverReadsIsDropped) {
  volatile std::sig_atomic_t stop = 0;
  SocketSender out(sv[0], &stop);
  // 16 MiB exceeds both 4 MiB buffers with nothing reading, so add gives up once the idle limit
  // passes and raises the stop flag.
  out.set_idle_limit(1);
  std::vector<uint8_t> lots(16 << 20, 1);
  EXPECT_FALSE(out.add(lots.data(), lots.size()));
  EXPECT_TRUE(stop);
}

}  // namespace
}  // namespace dv
