#include "server/archive/archive_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "lib/archive/archive_testkit.h"
#include "lib/archivereader/archive_reader.h"
#include "lib/platform/le.h"
#include "lib/platform/sysroot.h"

namespace dv::server {
namespace {

// The whole test program runs inside a root of its own.
const std::string& root() {
  static const std::string r = [] {
    char t[] = "/tmp/arcservice_testXXXXXX";
    std::string d = mkdtemp(t);
    setenv("DEEPVAULT_ROOT", d.c_str(), 1);
    return d;
  }();
  return r;
}

void build_set(const std::string& folder, uint32_t set, std::vector<int32_t> times) {
  ArcSetBuilder b(arc_build_file_header(
      "dev", {{0, ARC_TYPE_VIDEO, "mpeg4", "cam", ""}, {5, ARC_TYPE_AUDIO, "adpcm", "mic", ""}}));
  for (int32_t t : times) {
    b.begin_group(t);
    ArcFrame f;
    f.stream = 0;
    b.add_frame(f, "KEY" + std::to_string(t));
    f.stream = 5;
    b.add_frame(f, "audio");
    b.end_group();
  }
  ASSERT_EQ(b.write(folder, set, false), 0);
}

struct ArchiveServiceTest : ::testing::Test {
  std::string folder;
  int sv[2] = {-1, -1};
  volatile std::sig_atomic_t stop = 0;
  std::thread service;
  std::atomic<bool> service_done{false};

  virtual int idle_limit() const { return 301; }

  void SetUp() override {
    folder = root() + "/videodata/";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(root() + "/var/run");
    std::ofstream(root() + "/etc.ini") << "[common]\nprefix=/videodata\n";
    build_set(folder, 1, {100, 102, 104});
    build_set(folder, 2, {110, 112});
    FileListScanner s(folder);
    s.scan(false);
    ASSERT_EQ(file_list_save(sys_path(FILE_LIST_PATH), file_list_time_sort(s.scanned())), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    service = std::thread([this] {
      ArchiveServiceParams p;
      p.config_path = "/etc.ini";  // logical, inside the root
      p.stop = &stop;
      p.start_list_manager = false;
      p.idle_limit = idle_limit();
      archive_service(sv[0], p);
      service_done = true;
    });
  }
  void TearDown() override {
    close(sv[1]);
    service.join();
    close(sv[0]);
    std::filesystem::remove_all(root());
  }
  void send_line(const std::string& s) {
    ASSERT_EQ(write(sv[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::vector<uint8_t> read_n(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      struct pollfd p = {sv[1], POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t k = read(sv[1], out.data() + got, n - got);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
    return out;
  }
  bool nothing_more() {
    struct pollfd p = {sv[1], POLLIN, 0};
    return poll(&p, 1, 300) == 0;
  }
  // The reply the reader gives for one GOP, for comparison.
  std::vector<uint8_t> direct(ArcPosition p, GopMode mode, int direction) {
    return sent([&](ArchiveReader& r, SocketSender& out) {
      EXPECT_EQ(r.send_gop(out, p, mode, direction), GopResult::kSent);
    });
  }
  // The error-mode answer the reader gives for a position it cannot send.
  std::vector<uint8_t> missing(ArcPosition p, int direction) {
    return sent([&](ArchiveReader& r, SocketSender& out) {
      EXPECT_TRUE(r.send_missing(out, p, direction));
    });
  }
  // What a reader with a fresh list sends through a socket pair in send.
  template <typename Send>
  std::vector<uint8_t> sent(Send send) {
    ArchiveReader r(folder, sys_path(FILE_LIST_PATH));
    r.refresh_list();
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SocketSender out(pair[0], nullptr);
    send(r, out);
    close(pair[0]);
    std::vector<uint8_t> all;
    uint8_t b[4096];
    ssize_t k;
    while ((k = read(pair[1], b, sizeof b)) > 0) all.insert(all.end(), b, b + k);
    close(pair[1]);
    return all;
  }
};

TEST_F(ArchiveServiceTest, ListsAndStartStop) {
  send_line("GET_START_STOP\r\n");
  std::vector<uint8_t> ss = read_n(28);
  ASSERT_EQ(ss.size(), 28u);
  EXPECT_EQ(get_u32le(ss.data()), 0x5354544Du);
  int32_t want[6] = {1, 0, 100, 2, 1, 112};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(get_i32le(ss.data() + 4 + 4 * i), want[i]) << i;

  send_line("GET_FILE_LIST\r\n");
  std::vector<uint8_t> fl = read_n(36);
  ASSERT_EQ(fl.size(), 36u);
  EXPECT_EQ(get_u32le(fl.data()), 2u);
  EXPECT_EQ(get_u32le(fl.data() + 4), 1u);
  EXPECT_EQ(get_i32le(fl.data() + 8), 100);
  EXPECT_EQ(get_i32le(fl.data() + 12), 104);
  EXPECT_EQ(get_u32le(fl.data() + 16), (1u << 0) | (1u << 5));

  send_line("DISABLE_ALL\r\nxyzENABLE_05\r\nENABLE_AL\r\nGET_LIST\r\n");
  std::vector<uint8_t> gl = read_n(8);
  ASSERT_EQ(gl.size(), 8u);
  EXPECT_EQ(get_u32le(gl.data()), 0x43484E4Cu);
  EXPECT_EQ(get_u16le(gl.data() + 4), 2u);
  EXPECT_EQ(gl[6], 0x05);
  EXPECT_EQ(gl[7], 0x0A);
  send_line("NOTHING\r\n" + std::string(5000, 'z') + "\r\n");
  EXPECT_TRUE(nothing_more());
}

TEST_F(ArchiveServiceTest, PositionsAndTimes) {
  struct Case {
    const char* line;
    ArcPosition p;
    GopMode mode;
    int direction;
  } cases[] = {
      {"GET_INDEX_0000000100000000\r\n", {1, 0}, GopMode::kGet, 0},
      {"GET_INDEX_00000001FFFFFFFF\r\n", {2, -1}, GopMode::kGet, 0},  // the last GOP of set 1
      {"GOTO_INDEX_0000000200000001\r\n", {2, 1}, GopMode::kGoto, 0},
      {"GET_PREV_INDEX_0000000200000000\r\n", {1, 2}, GopMode::kGet, ARC_BACKWARDS},
      {"GET_PREV_INDEX_0000000100000000\r\n", {1, 0}, GopMode::kGet, ARC_BACKWARDS},
      {"GOTO_PREV_INDEX_0000000100000000\r\n", {2, 0}, GopMode::kGoto, ARC_BACKWARDS},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> want = direct(c.p, c.mode, c.direction);
    send_line(c.line);
    EXPECT_EQ(read_n(want.size()), want) << c.line;
    EXPECT_TRUE(nothing_more()) << c.line;
  }
  // A position beyond every file, or a time after everything archived, is
  // answered in error mode (naming where the walk goes on); a time that is
  // no time is one before the archive: its first group. The connection goes
  // on.
  struct Missing {
    const char* line;
    ArcPosition p;
    int direction;
  } missing_cases[] = {
      {"GET_INDEX_0000000900000000\r\n", {9, 0}, 0},
      {"GOTO_INDEX_0000000200000005\r\n", {2, 5}, 0},
      {"GET_TIME_01/01/2030,00:00:00\r\n", {2, 2}, 0},  // one past the newest group
  };
  for (const Missing& c : missing_cases) {
    std::vector<uint8_t> want = missing(c.p, c.direction);
    ASSERT_EQ(want.size(), 2 * ARC_POSITION_HEADER_SIZE + 2 * ARC_GROUP_HEADER_BASE);
    send_line(c.line);
    EXPECT_EQ(read_n(want.size()), want) << c.line;
    EXPECT_TRUE(nothing_more()) << c.line;
  }
  send_line("GET_TIME_32/13/2025,25:61:61\r\n");
  std::vector<uint8_t> want = direct({1, 0}, GopMode::kGet, 0);
  EXPECT_EQ(read_n(want.size()), want);
  send_line("SAFE_MODE_ON\r\n");
  EXPECT_EQ(read_n(4), (std::vector<uint8_t>{'O', 'K', '\r', '\n'}));
}

TEST_F(ArchiveServiceTest, EveryActivityQueryGetsAnAnswer) {
  // A count of 0, of more than three digits, or not a number: a map of no
  // buckets, its six channels without levels.
  std::vector<uint8_t> refused = {'V', 'T', 'C', 'A', 6, 0, 0, 0, 1, 2, 3, 16, 17};
  for (const char* count : {"000", "1000000", "x12", ""}) {
    send_line(std::string("GET_ACTIV_01/01/1970,00:01:40,01/01/1970,00:01:52,") + count +
              "\r\n");
    EXPECT_EQ(read_n(refused.size()), refused) << count;
    EXPECT_TRUE(nothing_more()) << count;
  }
}

TEST_F(ArchiveServiceTest, MegabytesWithoutALineEndAreDropped) {
  send_line(std::string(3 << 20, 'x') + "GET_START_STOP\r\n");
  std::vector<uint8_t> ss = read_n(28);
  ASSERT_EQ(ss.size(), 28u);
  EXPECT_EQ(get_u32le(ss.data()), 0x5354544Du);
}

// Descriptors and mappings of this process (the service runs in a thread of
// it) that name an archive file.
int open_uses(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().find(name) != std::string::npos) ++n;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(ArchiveServiceTest, APausingClientHoldsNoArchiveFile) {
  // Kept open between GOPs of a walk, let go within a second of silence, so
  // that a set diskkeeper deletes meanwhile frees its space.
  std::vector<uint8_t> want = direct({1, 0}, GopMode::kGet, 0);
  send_line("GET_INDEX_0000000100000000\r\n");
  ASSERT_EQ(read_n(want.size()), want);
  EXPECT_GT(open_uses("00000001.qvs3"), 0);
  for (int i = 0; i < 30 && open_uses("00000001.") > 0; ++i) usleep(100000);
  EXPECT_EQ(open_uses("00000001."), 0);
}

struct SilentClientTest : ArchiveServiceTest {
  int idle_limit() const override { return 1; }
};

TEST_F(SilentClientTest, IsDroppedAfterTheIdleLimit) {
  for (int i = 0; i < 100 && !service_done; ++i) usleep(100000);
  EXPECT_TRUE(service_done);
}

}  // namespace
}  // namespace dv::server
