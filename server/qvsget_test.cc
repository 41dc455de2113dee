#include "server/qvsget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/archive/archive_testkit.h"
#include "lib/platform/le.h"

namespace dv::server {
namespace {

// ------------------------------------------------------------ query string

struct QueryCase {
  const char* query;
  int64_t start;
  int32_t length;
};

TEST(QvsgetQuery, KeysAnywhereWithBoundedLength) {
  setenv("TZ", "UTC", 1);
  tzset();
  const QueryCase cases[] = {
      {nullptr, 0, 20},
      {"", -1, 20},  // no year: 1900 does not convert
      {"UT=1000000000&TM=60", 1000000000, 60},
      {"x=1&TM=60&foo=bar&UT=1000000000", 1000000000, 60},
      {"UT=1000000000&TM=0", 1000000000, 20},
      {"UT=1000000000&TM=-5", 1000000000, 20},
      {"UT=1000000000&TM=86400", 1000000000, 86400},
      {"UT=1000000000&TM=86401", 1000000000, 20},
      {"UT=1000000000&TM=99999999999999999999999", 1000000000, 20},
      {"UT=-7", -7, 20},
      {"UT=99999999999999999999999", INT64_MAX, 20},
      {"UT=abc", 0, 20},
      {"YY=9&MO=9&DD=9&HH=1&MM=2&SS=3", 1252458123, 20},  // 2009-09-09 01:02:03
      {"YY=2009&MO=9&DD=9&HH=1&MM=2&SS=3", 1252458123, 20},
      {"YY=9", 1230768000, 20},                                   // 1 January 2009
      {"YY=2025&MO=13&DD=32&HH=25&MM=61&SS=61", 1769997721, 20},  // mktime carries over
      {"YY=1969&MO=12&DD=31", -1, 20},
      {"UT=1000000000&YY=2009", 1000000000, 20},  // UT wins
  };
  for (const QueryCase& c : cases) {
    QvsgetRequest r = qvsget_parse_query(c.query);
    EXPECT_EQ(r.start, c.start) << (c.query ? c.query : "(none)");
    EXPECT_EQ(r.length, c.length) << (c.query ? c.query : "(none)");
  }
}

// ------------------------------------------------------------ excerpts

constexpr uint8_t kVideo = 0, kAudio = 5;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qvsget_testXXXXXX";
    path = mkdtemp(t);
    path += "/";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Each group: a key frame, audio and a 70000-byte P frame (two chunks).
void build_set(const std::string& folder, uint32_t set, const std::vector<int32_t>& times) {
  ArcSetBuilder b(arc_build_file_header("dev", {{kVideo, ARC_TYPE_VIDEO, "mpeg4", "cam", ""},
                                                {kAudio, ARC_TYPE_AUDIO, "adpcm", "mic", ""}}));
  for (int32_t t : times) {
    b.begin_group(t);
    ArcFrame f;
    f.stream = kVideo;
    b.add_frame(f, "KEY" + std::to_string(t));
    f.stream = kAudio;
    b.add_frame(f, "audio");
    f.stream = kVideo;
    f.frame_no = 1;
    f.time_code = 500;
    b.add_frame(f, std::string(70000, static_cast<char>(t)));
    b.end_group();
  }
  b.close();
  ASSERT_EQ(b.write(folder, set, false), 0);
}

struct QvsgetExcerpt : ::testing::Test {
  TempDir dir;
  ArchiveReader reader{dir.path, dir.path + "archive.filelist"};

  void SetUp() override {
    build_set(dir.path, 1, {100, 102, 104, 106});
    build_set(dir.path, 2, {110, 112, 114});
    relist();
  }
  void relist() {
    FileListScanner s(dir.path);
    s.scan(false);
    reader.set_list(file_list_time_sort(s.scanned()));
  }
  std::vector<uint8_t> data(uint32_t set) { return read_file(name(set, "qvs3")); }
  std::string name(uint32_t set, const char* ext) { return arc_file_name(dir.path, set, ext); }
  uint32_t offset(uint32_t set, int index) {
    return get_u32le(read_file(name(set, "id3")).data() + index * ARC_INDEX_RECORD_SIZE + 8);
  }
  // The expected piece: the set's header, then bytes [from, to).
  std::vector<uint8_t> piece(uint32_t set, size_t from, size_t to) {
    std::vector<uint8_t> d = data(set);
    size_t header = get_u16le(d.data() + 4) + get_u16le(d.data() + 6);
    std::vector<uint8_t> out(d.begin(), d.begin() + header);
    if (to > d.size()) to = d.size();
    if (to > from) out.insert(out.end(), d.begin() + from, d.begin() + to);
    return out;
  }
  std::vector<uint8_t> excerpt(int64_t start, int32_t length, bool* ok = nullptr) {
    std::string out = dir.path + "out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool r = qvsget_send_excerpt(reader, QvsgetRequest{start, length}, fd);
    ::close(fd);
    if (ok != nullptr) *ok = r;
    return read_file(out);
  }
};

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(QvsgetExcerpt, FromTheFirstGroupAtTheStartUpToTheFirstAtTheEnd) {
  bool ok = false;
  EXPECT_EQ(excerpt(101, 4, &ok), piece(1, offset(1, 1), offset(1, 3)));  // T0 102, end 106
  EXPECT_TRUE(ok);
  // An excerpt that spans two sets is two pieces, each with its header.
  EXPECT_EQ(excerpt(104, 8, &ok),
            piece(1, offset(1, 2), SIZE_MAX) + piece(2, offset(2, 0), offset(2, 1)));
  EXPECT_TRUE(ok);
  // Ending in the gap between the sets: the first set to its end only.
  EXPECT_EQ(excerpt(104, 4, &ok), piece(1, offset(1, 2), SIZE_MAX));
  // Past the archive's end: up to the stop position (the second-newest group).
  EXPECT_EQ(excerpt(106, 1000, &ok),
            piece(1, offset(1, 3), SIZE_MAX) + piece(2, offset(2, 0), offset(2, 1)));
  // A start before the archive (or no start: the year 1900) begins at its
  // first group; a start after everything it holds sends nothing.
  EXPECT_EQ(excerpt(-1, 4, &ok), piece(1, offset(1, 0), offset(1, 2)));
  EXPECT_EQ(excerpt(50, 2, &ok), piece(1, offset(1, 0), offset(1, 1)));
  // However short the length, the group that holds the start goes out, the
  // newest one included.
  EXPECT_EQ(excerpt(114, 1, &ok), piece(2, offset(2, 2), SIZE_MAX));
  EXPECT_TRUE(ok);
  EXPECT_EQ(excerpt(100, 1, &ok), piece(1, offset(1, 0), offset(1, 1)));
  EXPECT_TRUE(ok);
  EXPECT_EQ(excerpt(115, 2, &ok), std::vector<uint8_t>{});
  EXPECT_FALSE(ok);
  EXPECT_EQ(excerpt(5000, 2, &ok), std::vector<uint8_t>{});
  EXPECT_FALSE(ok);
}

// The file list lags behind the recorder (it shows set 1 only): the newest
// minutes are read from the disc, never answered with other minutes.
TEST_F(QvsgetExcerpt, TheNewestMinutesPastAStaleList) {
  FileListEntry stale;
  uint64_t size = 0;
  ASSERT_TRUE(file_list_examine(dir.path, 1, &stale, &size));
  stale.count = 2;
  stale.end = 102;
  struct Case {
    int64_t start;
    int32_t length;
    std::vector<uint8_t> want;
  } cases[] = {
      {110, 2, piece(2, offset(2, 0), offset(2, 1))},
      {103, 100, piece(1, offset(1, 2), SIZE_MAX) + piece(2, offset(2, 0), offset(2, 1))},
      {120, 20, {}},
  };
  for (const Case& c : cases) {
    reader.set_list({stale});
    bool ok = false;
    EXPECT_EQ(excerpt(c.start, c.length, &ok), c.want) << c.start;
    EXPECT_EQ(ok, !c.want.empty()) << c.start;
  }
}

TEST_F(QvsgetExcerpt, TruncatedOrDamagedSetsGiveWholeGroupsOnly) {
  // Set 1 cut inside its last group, and inside the P frame of its third:
  // each piece ends where the cut group began.
  std::vector<uint8_t> whole = data(1);
  for (size_t cut : {whole.size() - 1, static_cast<size_t>(offset(1, 3)) + 30,
                     static_cast<size_t>(offset(1, 2)) + 5000}) {
    std::filesystem::resize_file(name(1, "qvs3"), cut);
    size_t last_whole = cut > offset(1, 3) ? offset(1, 3) : offset(1, 2);
    EXPECT_EQ(excerpt(100, 12),
              piece(1, offset(1, 0), last_whole) + piece(2, offset(2, 0), offset(2, 1)))
        << cut;
  }
  // A chunk word of an unknown stream in the second group: the piece stops there.
  std::ofstream(name(1, "qvs3"), std::ios::binary)
      .write(reinterpret_cast<const char*>(whole.data()),
             static_cast<std::streamsize>(whole.size()));
  std::fstream f(name(1, "qvs3"), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(offset(1, 1) + 13);
  f.write("\x10\x00\x00\x77", 4);
  f.close();
  EXPECT_EQ(excerpt(100, 3), piece(1, offset(1, 0), offset(1, 1)));
  // An index that points past the data: no whole group, nothing to send.
  build_set(dir.path, 1, {100, 102, 104, 106});
  std::filesystem::resize_file(name(1, "qvs3"), offset(1, 1));
  bool ok = true;
  EXPECT_EQ(excerpt(102, 2, &ok), std::vector<uint8_t>{});
  EXPECT_FALSE(ok);
}

TEST_F(QvsgetExcerpt, VanishedSetsArePassedOverAndAMissingEndSetEndsEarly) {
  bool ok = false;
  std::filesystem::remove(name(1, "qvs3"));
  EXPECT_EQ(excerpt(104, 8, &ok), piece(2, offset(2, 0), offset(2, 1)));
  EXPECT_TRUE(ok);
  std::filesystem::remove(name(2, "qvs3"));
  EXPECT_EQ(excerpt(104, 8, &ok), std::vector<uint8_t>{});
  EXPECT_FALSE(ok);
  reader.set_list({});
  EXPECT_EQ(excerpt(104, 8, &ok), std::vector<uint8_t>{});
  EXPECT_FALSE(ok);
}

TEST_F(QvsgetExcerpt, EveryByteReachesASlowNonBlockingPipe) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  std::vector<uint8_t> got;
  std::thread reader_thread([&] {
    ::fcntl(p[0], F_SETFL, 0);
    uint8_t buf[1000];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
      got.insert(got.end(), buf, buf + n);
      usleep(200);
    }
  });
  EXPECT_TRUE(qvsget_send_excerpt(reader, QvsgetRequest{100, 1000}, p[1]));
  ::close(p[1]);
  reader_thread.join();
  ::close(p[0]);
  EXPECT_EQ(got, piece(1, offset(1, 0), SIZE_MAX) + piece(2, offset(2, 0), offset(2, 1)));
}

}  // namespace
}  // namespace dv::server
