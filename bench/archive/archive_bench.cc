// archive_bench: the archive playback service against the least a server can
// do, and the file list at scale.
//
//   archive_bench [--dir D] [--size-mb 2048] [--seconds 3] [--rounds 5] [--sets 10000]
//
// 1. Builds an archive of --size-mb MiB (sets of 64 MiB, GOPs of 25 pictures
//    and 25 audio blocks, one per second) under D (default a fresh folder in
//    /dev/shm, so the disc is not what is measured).
// 2. GOP walk: 1 and 10 clients, each on its own socket pair, walk the archive
//    forwards with GET_INDEX for --seconds, starting at evenly spread GOPs, in
//    --rounds paired rounds (service and bare sender in a drawn order).
//    Served once by the real command loop (archive_service, one process per
//    connection as video.qvs runs it) and once by a bare sender that maps the same data files and
//    writes the same byte ranges (header, position, group and units, next position) with one
//    writev. Goal: the service reaches 0.7 of the bare sender's GOP replies per second.
// 3. Seek: GET_TIME at 1000 random times over an archive of --sets small sets,
//    round trip to the whole reply. Goal: median under 5 ms.
// 4. The file list manager's full scan (and time sort) of 1000 and --sets sets.
//
// Prints its figures and whether each goal is met; exits 0 either way.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/archive/archive_testkit.h"
#include "lib/archivereader/file_list.h"
#include "lib/platform/le.h"
#include "lib/platform/sysroot.h"
#include "server/archive/archive_service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kStart = 1700000000;
constexpr uint32_t kPosMagic = 0xE5E5E505;
constexpr uint32_t kFileMagic = 0xB505B5B5;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<uint8_t> header() {
  return dv::arc_build_file_header("bench", {{0, dv::ARC_TYPE_VIDEO, "mpeg4", "cam", ""},
                                             {16, dv::ARC_TYPE_AUDIO, "adpcm", "line", ""}});
}

// Sets of gops_per_set GOPs from set number `first`, times going on from t.
void build_sets(const std::string& folder, uint32_t first, uint32_t sets, int gops_per_set,
                size_t picture, size_t audio, int32_t* t) {
  std::string pic(picture, 'p'), snd(audio, 'a');
  for (uint32_t s = 0; s < sets; ++s) {
    dv::ArcSetBuilder b(header());
    for (int g = 0; g < gops_per_set; ++g) {
      b.begin_group((*t)++);
      for (int k = 0; k < 25; ++k) {
        dv::ArcFrame f;
        f.stream = 0;
        f.frame_no = static_cast<uint32_t>(k);
        f.time_code = static_cast<uint16_t>(40 * k);
        f.level = 5;
        b.add_frame(f, pic);
        f = dv::ArcFrame{};
        f.stream = 16;
        b.add_frame(f, snd);
      }
      b.end_group();
    }
    if (b.write(folder, first + s, false) != 0) {
      std::fprintf(stderr, "cannot write set %u in %s\n", first + s, folder.c_str());
      std::exit(1);
    }
  }
}

std::vector<dv::FileListEntry> scan(const std::string& folder) {
  dv::FileListScanner s(folder);
  s.scan(false);
  return dv::file_list_time_sort(s.scanned());
}

// Buffered reads from a socket; the client side of both servers.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  bool get(void* out, size_t n) {
    uint8_t* o = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (at_ == fill_ && !refill()) return false;
      size_t k = std::min(n, fill_ - at_);
      if (o != nullptr) std::memcpy(o, buf_.data() + at_, k), o += k;
      at_ += k;
      n -= k;
    }
    return true;
  }
  bool skip(size_t n) { return get(nullptr, n); }

 private:
  bool refill() {
    ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (k <= 0) return false;
    at_ = 0;
    fill_ = static_cast<size_t>(k);
    return true;
  }
  int fd_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(256 * 1024);
  size_t at_ = 0, fill_ = 0;
};

// Reads one GOP reply; *next gets the position it names; *bytes counts it.
bool read_gop(Reader& r, uint32_t* file, int32_t* index, uint64_t* bytes) {
  uint8_t b[20];
  if (!r.get(b, 4)) return false;
  *bytes += 4;
  if (dv::get_u32le(b) == kFileMagic) {
    if (!r.get(b, 4)) return false;
    size_t len = static_cast<size_t>(dv::get_u16le(b)) + dv::get_u16le(b + 2);
    if (len < 8 || !r.skip(len - 8) || !r.get(b, 4)) return false;
    *bytes += len;
  }
  if (dv::get_u32le(b) != kPosMagic || !r.get(b, 16) || !r.get(b, 13) || !r.skip(b[12])) {
    return false;
  }
  *bytes += 16 + 13 + b[12];
  for (;;) {
    if (!r.get(b, 4)) return false;
    uint32_t w = dv::get_u32le(b);
    if (w == kPosMagic) {
      if (!r.get(b, 16) || !r.skip(13)) return false;
      *file = dv::get_u32le(b);
      *index = dv::get_i32le(b + 4);
      *bytes += 4 + 16 + 13;
      return true;
    }
    size_t head = (w >> 24) == 0 && (w & dv::ARC_CHUNK_FIRST) != 0 ? 4 : 0;
    if (!r.skip(head + (w & 0xFFFF))) return false;
    *bytes += 4 + head + (w & 0xFFFF);
  }
}

bool send_line(int fd, const char* cmd, uint32_t file, int32_t index) {
  char line[64];
  int n =
      std::snprintf(line, sizeof line, "%s_%08X%08X\r\n", cmd, file, static_cast<uint32_t>(index));
  return ::send(fd, line, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
}

// The bare sender's view of the archive: every GOP's byte range in its
// mapped data file.
struct Gop {
  const uint8_t* data;  // the mapping of its data file
  size_t header;        // data file header length
  size_t begin, end;    // group header to the next group (or file end)
  int32_t time;
  uint32_t set;
  int32_t index;
};

struct BareArchive {
  std::vector<Gop> gops;
  std::map<std::pair<uint32_t, int32_t>, size_t> at;
  std::vector<std::pair<void*, size_t>> maps;

  void load(const std::string& folder, const std::vector<dv::FileListEntry>& list) {
    for (const dv::FileListEntry& e : list) {
      std::string data = dv::arc_file_name(folder, e.file, dv::ARC_EXT_DATA);
      int fd = ::open(data.c_str(), O_RDONLY);
      struct stat st;
      ::fstat(fd, &st);
      size_t size = static_cast<size_t>(st.st_size);
      void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      ::close(fd);
      maps.push_back({m, size});
      const uint8_t* d = static_cast<const uint8_t*>(m);
      size_t hlen = static_cast<size_t>(dv::get_u16le(d + 4)) + dv::get_u16le(d + 6);
      std::ifstream in(dv::arc_file_name(folder, e.file, dv::ARC_EXT_INDEX), std::ios::binary);
      std::vector<uint8_t> idx((std::istreambuf_iterator<char>(in)), {});
      size_t n = idx.size() / dv::ARC_INDEX_RECORD_SIZE;
      for (size_t k = 0; k < n; ++k) {
        const uint8_t* rec = idx.data() + k * dv::ARC_INDEX_RECORD_SIZE;
        size_t end = k + 1 < n ? dv::get_u32le(rec + 24 + 8) : size;
        at[{e.file, static_cast<int32_t>(k)}] = gops.size();
        gops.push_back(Gop{d, hlen, dv::get_u32le(rec + 8), end, dv::get_i32le(rec + 4), e.file,
                           static_cast<int32_t>(k)});
      }
    }
  }
  ~BareArchive() {
    for (auto& [m, n] : maps) ::munmap(m, n);
  }
};

// Answers GET_INDEX lines with writev straight from the mappings.
void bare_serve(int fd, const BareArchive* a) {
  char line[256];
  size_t fill = 0;
  for (;;) {
    ssize_t k = ::recv(fd, line + fill, sizeof line - fill, 0);
    if (k <= 0) return;
    fill += static_cast<size_t>(k);
    while (fill >= 2) {
      char* eol = static_cast<char*>(std::memchr(line, '\n', fill));
      if (eol == nullptr) {
        if (fill == sizeof line) fill = 0;
        break;
      }
      size_t n = static_cast<size_t>(eol - line) + 1;
      uint32_t file = 0, index = 0;
      if (n >= 18) {
        std::sscanf(std::string(eol - 17, 8).c_str(), "%x", &file);
        std::sscanf(std::string(eol - 9, 8).c_str(), "%x", &index);
      }
      auto it = a->at.find({file, static_cast<int32_t>(index)});
      if (it != a->at.end()) {
        const Gop& g = a->gops[it->second];
        const Gop& nx = a->gops[(it->second + 1) % a->gops.size()];
        uint8_t pos[20], next[20], closing[13] = {};
        dv::put_u32le(pos, kPosMagic);
        dv::put_u32le(pos + 4, g.set);
        dv::put_i32le(pos + 8, g.index);
        dv::put_i32le(pos + 12, g.time);
        dv::put_u32le(pos + 16, 0);
        std::memcpy(next, pos, 20);
        dv::put_u32le(next + 4, nx.set);
        dv::put_i32le(next + 8, nx.index);
        dv::put_i32le(next + 12, nx.time);
        dv::put_u32le(closing, dv::ARC_GROUP_MAGIC);
        // The group header, then the position before the units, as the
        // service sends them.
        size_t gh = 13 + g.data[g.begin + 12];
        iovec iov[6] = {{const_cast<uint8_t*>(g.data), g.header},
                        {pos, 20},
                        {const_cast<uint8_t*>(g.data + g.begin), gh},
                        {const_cast<uint8_t*>(g.data + g.begin + gh), g.end - g.begin - gh},
                        {next, 20},
                        {closing, 13}};
        iovec* v = iov;
        int left = 6;
        while (left > 0) {
          msghdr mh{};
          mh.msg_iov = v;
          mh.msg_iovlen = static_cast<size_t>(left);
          ssize_t s = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
          if (s < 0) return;
          size_t done = static_cast<size_t>(s);
          while (left > 0 && done >= v->iov_len) done -= v->iov_len, ++v, --left;
          if (left > 0) {
            v->iov_base = static_cast<uint8_t*>(v->iov_base) + done;
            v->iov_len -= done;
          }
        }
      }
      std::memmove(line, line + n, fill - n);
      fill -= n;
    }
  }
}

struct WalkResult {
  uint64_t replies = 0, bytes = 0;
  double seconds = 0;
};

WalkResult walk(int clients, double seconds, const std::vector<dv::FileListEntry>& list,
                const BareArchive* bare) {
  std::vector<std::pair<uint32_t, int32_t>> all;
  for (const dv::FileListEntry& e : list) {
    for (int32_t i = 0; i < e.count; ++i) all.push_back({e.file, i});
  }
  // One server process per connection, as video.qvs forks them; all forked
  // before any client thread runs.
  std::vector<int> fds;
  std::vector<pid_t> servers;
  for (int c = 0; c < clients; ++c) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pid_t pid = fork();
    if (pid == 0) {
      for (int fd : fds) ::close(fd);
      ::close(sv[1]);
      if (bare != nullptr) {
        bare_serve(sv[0], bare);
      } else {
        dv::server::ArchiveServiceParams p;
        p.config_path = "/etc/bench.ini";
        p.start_list_manager = false;
        dv::server::archive_service(sv[0], p);
      }
      _exit(0);
    }
    ::close(sv[0]);
    fds.push_back(sv[1]);
    servers.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::vector<WalkResult> res(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  Clock::time_point t0;
  std::atomic<bool> go{false};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c, fd = fds[static_cast<size_t>(c)]] {
      auto [file, index] = all[all.size() * static_cast<size_t>(c) / static_cast<size_t>(clients)];
      Reader r(fd);
      ++ready;
      while (!go) std::this_thread::yield();
      WalkResult& w = res[static_cast<size_t>(c)];
      while (seconds_since(t0) < seconds) {
        if (!send_line(fd, "GET_INDEX", file, index) || !read_gop(r, &file, &index, &w.bytes)) {
          std::fprintf(stderr, "client %d: reply broken\n", c);
          break;
        }
        ++w.replies;
      }
      w.seconds = seconds_since(t0);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
  while (ready < clients) std::this_thread::yield();
  t0 = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  for (pid_t pid : servers) waitpid(pid, nullptr, 0);
  WalkResult sum;
  for (const WalkResult& w : res) {
    sum.replies += w.replies;
    sum.bytes += w.bytes;
    sum.seconds = std::max(sum.seconds, w.seconds);
  }
  return sum;
}

std::string arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = arg(argc, argv, "--dir", "");
  const long size_mb = std::atol(arg(argc, argv, "--size-mb", "2048").c_str());
  const double seconds = std::atof(arg(argc, argv, "--seconds", "3").c_str());
  const int rounds = std::max(1, std::atoi(arg(argc, argv, "--rounds", "5").c_str()));
  const long many = std::atol(arg(argc, argv, "--sets", "10000").c_str());
  if (dir.empty()) {
    char t[] = "/dev/shm/dv-archive-bench-XXXXXX";
    if (mkdtemp(t) == nullptr) return 1;
    dir = t;
  }
  namespace fs = std::filesystem;
  for (const char* d : {"/etc", "/var/run", "/log", "/big", "/many", "/thousand"}) {
    fs::create_directories(dir + d);
  }
  setenv("DEEPVAULT_ROOT", dir.c_str(), 1);
  setenv("DEEPVAULT_LOG", ("dir:" + dir + "/log").c_str(), 1);
  std::ofstream(dir + "/etc/bench.ini") << "[common]\nprefix=/big/\n";
  const std::string list_path = dv::sys_path(dv::FILE_LIST_PATH);
  std::printf("archive_bench in %s (%s)\n", dir.c_str(),
              dir.rfind("/dev/shm", 0) == 0 ? "tmpfs" : "disc");

  // 1. The big archive: 64 MiB sets of GOPs of 25 x 5000 + 25 x 800 bytes.
  Clock::time_point t = Clock::now();
  const int gops_per_set = 64 * 1024 * 1024 / (25 * (5008 + 804) + 13);
  const long sets = std::max(1L, size_mb / 64);
  int32_t clock = kStart;
  build_sets(dir + "/big/", 0, static_cast<uint32_t>(sets), gops_per_set, 5000, 800, &clock);
  std::vector<dv::FileListEntry> big = scan(dir + "/big/");
  dv::file_list_save(list_path, big);
  std::printf("archive: %ld sets, %ld GOPs, %ld MiB, built in %.1f s\n", sets, sets * gops_per_set,
              sets * 64, seconds_since(t));

  // 2. The walk.
  BareArchive bare;
  bare.load(dir + "/big/", big);
  const std::string only = arg(argc, argv, "--only", "");  // "service" or "bare": profiling
  // Paired rounds in a drawn order, so that the machine's other load falls on
  // both servers alike; the median ratio is judged.
  std::mt19937 order(11);
  for (int clients : {1, 10}) {
    std::vector<double> ratios;
    double sr = 0, sm = 0, br = 0, bm = 0;
    for (int round = 0; round < rounds; ++round) {
      WalkResult s{0, 0, 1}, b{0, 0, 1};
      bool bare_first = (order() & 1) != 0;
      if (bare_first && only != "service") b = walk(clients, seconds, big, &bare);
      if (only != "bare") s = walk(clients, seconds, big, nullptr);
      if (!bare_first && only != "service") b = walk(clients, seconds, big, &bare);
      double rs = static_cast<double>(s.replies) / s.seconds;
      double rb = static_cast<double>(b.replies) / b.seconds;
      ratios.push_back(rb > 0 ? rs / rb : 0);
      sr += rs / rounds;
      br += rb / rounds;
      sm += static_cast<double>(s.bytes) / s.seconds / 1e6 / rounds;
      bm += static_cast<double>(b.bytes) / b.seconds / 1e6 / rounds;
    }
    std::sort(ratios.begin(), ratios.end());
    double ratio = ratios[ratios.size() / 2];
    std::printf(
        "walk, %2d client(s): service %8.0f GOP/s %7.0f MB/s | bare sender %8.0f GOP/s %7.0f "
        "MB/s | median ratio of %d rounds %.2f (%.2f..%.2f) (goal >= 0.70: %s)\n",
        clients, sr, sm, br, bm, rounds, ratio, ratios.front(), ratios.back(),
        ratio >= 0.7 ? "met" : "NOT met");
  }
  fs::remove_all(dir + "/big");

  // 3. Seek latency over many small sets (3 GOPs of 25 x 200 bytes each).
  t = Clock::now();
  clock = kStart;
  build_sets(dir + "/many/", 0, static_cast<uint32_t>(many), 3, 200, 20, &clock);
  std::printf("%ld small sets built in %.1f s\n", many, seconds_since(t));
  t = Clock::now();
  std::vector<dv::FileListEntry> list = scan(dir + "/many/");
  double scan_many = seconds_since(t);
  dv::file_list_save(list_path, list);
  std::ofstream(dir + "/etc/bench.ini") << "[common]\nprefix=/many/\n";
  {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread server([fd = sv[0]] {
      dv::server::ArchiveServiceParams p;
      p.config_path = "/etc/bench.ini";
      p.start_list_manager = false;
      dv::server::archive_service(fd, p);
      ::close(fd);
    });
    Reader r(sv[1]);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> when(kStart, clock - 1);
    std::vector<double> ms;
    for (int i = 0; i < 1000; ++i) {
      time_t tt = when(rng);
      struct tm tm;
      localtime_r(&tt, &tm);
      char line[64];
      size_t n = std::strftime(line, sizeof line, "GET_TIME_%d/%m/%Y,%H:%M:%S\r\n", &tm);
      Clock::time_point s = Clock::now();
      uint32_t f;
      int32_t x;
      uint64_t bytes = 0;
      if (::send(sv[1], line, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n) ||
          !read_gop(r, &f, &x, &bytes)) {
        std::fprintf(stderr, "seek reply broken\n");
        break;
      }
      ms.push_back(seconds_since(s) * 1000);
    }
    ::shutdown(sv[1], SHUT_RDWR);
    ::close(sv[1]);
    server.join();
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
      double median = ms[ms.size() / 2];
      std::printf(
          "GET_TIME over %ld sets: median %.3f ms, 90%% %.3f ms, max %.3f ms (goal "
          "median < 5 ms: %s)\n",
          many, median, ms[ms.size() * 9 / 10], ms.back(), median < 5 ? "met" : "NOT met");
    }
  }

  // 4. Full scans: 1000 sets against --sets.
  clock = kStart;
  build_sets(dir + "/thousand/", 0, 1000, 3, 200, 20, &clock);
  t = Clock::now();
  scan(dir + "/thousand/");
  double scan_thousand = seconds_since(t);
  dv::FileListScanner warm(dir + "/many/");
  warm.scan(false);
  t = Clock::now();
  warm.scan(false);
  double rescan = seconds_since(t);
  std::printf(
      "list manager full scan + time sort: 1000 sets %.1f ms, %ld sets %.1f ms (x%.1f "
      "for x%.0f sets); rescan of %ld unchanged sets %.1f ms\n",
      scan_thousand * 1000, many, scan_many * 1000, scan_many / scan_thousand,
      static_cast<double>(many) / 1000, many, rescan * 1000);
  fs::remove_all(dir);
  return 0;
}
