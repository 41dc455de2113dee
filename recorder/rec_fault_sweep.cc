// The recorder under a failing disc, at every failure point in turn.
//
//   rec_fault_sweep OUTDIR
//
// Records the same short sequence of groups (three sets with markers, alarm
// texts, roll-overs, sync points) through the recorder's callbacks, as the framework
// calls them, once for each file call N = 1, 2, 3, ... with call N failing,
// until a run gets through without reaching it. Three kinds of failure:
//
//   fault   call N fails (EIO), the calls after it work again: the recorder
//           must end its run and leave every set whole;
//   cut     the power fails at call N: it and every call after it fail, and
//           the disc keeps only what was synced: a file whose name was not
//           flushed with its folder is gone, a data file ends where it was
//           last synced, the other files keep everything written (records
//           ahead of the data they name, the worst order);
//   cutall  as cut, and every file ends where it was last synced.
//
// A fourth kind records once and cuts afterwards:
//
//   rec_fault_sweep --power-cut SEED STATES OUTDIR
//
// records two recorder runs into OUTDIR/live/ (the first one killed, the
// second one repairing what it left and ending cleanly) through the file
// environment that records every call that changes the disc, then builds
// STATES states that a power cut at a random moment of the recording may
// leave (each file what was synced plus a prefix of what came after, each
// folder's names likewise), in OUTDIR/state-<i>/, and lets the next
// recorder open each of them. Each state's manifest lists the groups
// reported on the disc before its cut. The choices follow SEED.
//
// After each run the folder is opened again as the next recorder opens it
// (repair of the newest set, a new set), with nothing failing. Each run's
// folder OUTDIR/<kind>-<N>/ gets a manifest.txt: the run's kind and N,
// whether call N was reached, and one line "synced SET TIME" per group that
// the recorder had reported on the disc (committed before a sync point or a
// clean close that succeeded). tests/test_fault_sweep.py reads every folder
// with the independent archive reader and checks that those groups are all
// there. Prints the number of runs of each kind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/archive/archive_format.h"
#include "lib/archive/archive_testkit.h"
#include "lib/platform/fileenv.h"
#include "lib/platform/log.h"
#include "recorder/recorder.h"

namespace {

enum class Kind { kFault, kCut, kCutAll };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kFault:
      return "fault";
    case Kind::kCut:
      return "cut";
    case Kind::kCutAll:
      return "cutall";
  }
  return "?";
}

// The failing disc, and for the power-cut kinds what would survive a cut:
// per file, its size at its last sync and whether its name was flushed
// with its folder. Syncs only record that; the real ones would only slow
// the sweep down.
class SweepEnv : public dv::FaultyFileEnv {
 public:
  struct Node {
    std::string path;
    int64_t durable = 0;
    bool name_durable = false;
    bool folder = false;
  };
  std::map<int, std::shared_ptr<Node>> by_fd;
  std::map<std::string, std::shared_ptr<Node>> by_path;

  int open(const char* path, int flags, mode_t mode) override {
    bool existed = ::access(path, F_OK) == 0;
    int fd = FaultyFileEnv::open(path, flags, mode);
    if (fd < 0) return fd;
    std::string key = path;
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    std::shared_ptr<Node>& n = by_path[key];
    if (!n) {
      n = std::make_shared<Node>();
      n->path = key;
      // Files that were there before the run are on the disc.
      n->name_durable = existed;
      n->durable = existed ? file_size(fd) : 0;
      n->folder = (flags & O_DIRECTORY) != 0;
    }
    if (flags & O_TRUNC) n->durable = 0;
    by_fd[fd] = n;
    return fd;
  }
  int close(int fd) override {
    by_fd.erase(fd);
    return FileEnv::close(fd);
  }
  int fsync(int fd) override { return sync(fd); }
  int fdatasync(int fd) override { return sync(fd); }
  int ftruncate(int fd, off_t len) override {
    int r = FaultyFileEnv::ftruncate(fd, len);
    auto it = by_fd.find(fd);
    if (r == 0 && it != by_fd.end() && it->second->durable > len) it->second->durable = len;
    return r;
  }
  int rename(const char* from, const char* to) override {
    int r = FaultyFileEnv::rename(from, to);
    if (r != 0) return r;
    auto it = by_path.find(from);
    std::shared_ptr<Node> n = it != by_path.end() ? it->second : std::make_shared<Node>();
    if (it != by_path.end()) by_path.erase(it);
    n->path = to;
    n->name_durable = false;
    by_path[to] = n;
    return r;
  }
  int unlink(const char* path) override {
    int r = FaultyFileEnv::unlink(path);
    if (r == 0) by_path.erase(path);
    return r;
  }

  // What a power cut at this moment leaves on the disc.
  void cut(bool all) {
    for (auto& [path, n] : by_path) {
      if (n->folder) continue;
      if (!n->name_durable) {
        ::unlink(path.c_str());
        continue;
      }
      bool data = path.size() > 5 && path.compare(path.size() - 5, 5, ".qvs3") == 0;
      if (all || data) {
        if (::truncate(path.c_str(), static_cast<off_t>(n->durable)) != 0)
          std::perror(path.c_str());
      }
    }
  }

 private:
  static int64_t file_size(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  int sync(int fd) {
    if (hit(dv::kOpSync)) return -1;
    auto it = by_fd.find(fd);
    if (it == by_fd.end()) return 0;
    Node& n = *it->second;
    if (!n.folder) {
      n.durable = file_size(fd);
      return 0;
    }
    // The names in the folder are on the disc now.
    std::string prefix = n.path + "/";
    for (auto& [path, m] : by_path) {
      if (path.compare(0, prefix.size(), prefix) == 0 &&
          path.find('/', prefix.size()) == std::string::npos) {
        m->name_durable = true;
      }
    }
    return 0;
  }
};

const std::vector<dv::ArcStreamInfo> kStreams = {
    {0, 1, "mpeg4", "Camera 0", "-none"},
    {16, 2, "adpcm", "Audio left", "-none"},
    {128, 4, "text", "Motion 0", "-none"},
};

// A group reported on the disc, and when (see Run::record).
struct Synced {
  uint32_t set;
  int32_t time;
  size_t at;
};

constexpr int kGroups = 9;
constexpr int32_t kFirstTime = 1700000000;
constexpr int kSyncEvery = 2;  // groups between sync points
constexpr int64_t kSetSize = 50000;

// One recorder run over the groups, with its segment and settings.
class Run {
 public:
  explicit Run(const std::string& folder) : folder_(folder) {
    header_ = dv::arc_build_file_header("Sweep NVR", kStreams);
    segment_.assign(1 << 20, 0);
    std::memcpy(segment_.data(), header_.data(), header_.size());
    configure(&gv_);
  }

  // Records `groups` groups from time t0 on until the recorder gives up.
  // The groups reported on the disc go to synced, each with the value of
  // at() when it was reported. killed: the run ends without the
  // framework's last sync and close, as a killed recorder ends.
  void record(int groups, int32_t t0, bool killed, std::vector<Synced>* synced,
              const std::function<size_t()>& at) {
    std::vector<std::pair<uint32_t, int32_t>> committed;
    auto reported = [&]() {
      for (const auto& [set, time] : committed) synced->push_back({set, time, at()});
      committed.clear();
    };
    for (int k = 0; k < groups && !gv_.fatal; ++k) {
      if (k > 0 && k % kSyncEvery == 0) {
        // The framework syncs before writing what it has gathered.
        SyncFiles(&gv_);
        if (gv_.fatal) break;
        reported();
      }
      int32_t time = t0 + 2 * k;
      std::vector<HubMessage> q = frames(k, time);
      if (BeforeSaveGOPData(&gv_, q.data()) != 0) break;
      for (HubMessage& m : q) CalcActivAndEvents(&gv_, &m, 1, 1, 0);
      bool ok = true;
      for (HubMessage& m : q) ok = ok && SaveBlock(&gv_, &m, 1, 1, 0) == 0;
      if (!ok) break;
      uint32_t set = gv_.set.number;
      AfterSaveGOPData(&gv_);
      if (gv_.fatal) break;
      committed.emplace_back(set, time);
      bool was_open = gv_.set.open;
      FileCloseCheck(&gv_);
      if (gv_.fatal) break;
      if (was_open && !gv_.set.open) reported();  // closed (and synced) at the roll-over
    }
    if (killed) {
      gv_.set = OpenSet();  // closes the files, syncs nothing
      return;
    }
    // The end of a run as the framework ends it.
    bool failed = gv_.fatal;
    SyncFiles(&gv_);
    CloseFiles(&gv_);
    if (!failed && !gv_.fatal) reported();
  }

  // The next recorder: repairs the newest set, opens a new one, closes it.
  // (Through an environment that never fails and skips the real syncs,
  // which would only slow the sweep down.)
  int reopen() {
    SweepEnv quiet;
    dv::ScopedFileEnv use(&quiet);
    RecorderState next;
    configure(&next);
    int r = openQVS3File(&next);
    closeQVS3File(&next);
    return r;
  }

 private:
  void configure(RecorderState* gv) {
    static char arg0[] = "recorder";
    static char* argv[] = {arg0, nullptr};
    gv->argc = 1;
    gv->argv = argv;
    std::vector<char> ini = {'[', ' ', 's', 'a', 'v', 'e', 'r', ' ', ']', '\0', '\0'};
    ConfigHandle* h = ConfigOpenMem(ini.data(), static_cast<int32_t>(ini.size()));
    uint8_t on[16] = {1}, fdiv[16] = {1}, rmove[256] = {};
    int notify = 0;
    OnConfigReload(gv, h, folder_.c_str(), segment_.data(), 0, static_cast<int32_t>(header_.size()),
                   1 << 20, on, fdiv, rmove, &notify);
    ConfigClose(h);
    gv->max_size = kSetSize;
    gv->write_marker = 1;
  }

  HubMessage lay(int stream, uint32_t size, uint8_t level, bool event, int frame_no,
                 int32_t gop_time, bool gop, const std::string& text = "") {
    if (pos_ + static_cast<int32_t>(size) >= static_cast<int32_t>(segment_.size())) {
      pos_ = HUB_ARENA_START;
    }
    HubMessage m;
    std::memset(&m, 0, sizeof m);
    m.type = SHM_MSG_TYPE_ACK_MEM | static_cast<uint32_t>(stream) | (gop ? SHM_MSG_FLAG_GOP : 0) |
             (event ? SHM_MSG_FLAG_EVENT : 0);
    m.offset = pos_;
    m.size = static_cast<int32_t>(size);
    m.frame_no = frame_no;
    m.gop_time = gop_time;
    m.level = level;
    for (const dv::ArcStreamInfo& s : kStreams) {
      if (s.number == stream) m.stream_type = s.type;
    }
    uint8_t* p = segment_.data() + pos_;
    if (!text.empty()) {
      std::memcpy(p, text.c_str(), size);
    } else {
      for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + stream + seq_);
    }
    ++seq_;
    pos_ = (pos_ + static_cast<int32_t>(size) + 3) & ~3;
    return m;
  }

  // Group k: a key frame written straight from the segment, audio and a
  // small frame through the stage, an alarm text in every third group.
  std::vector<HubMessage> frames(int k, int32_t time) {
    std::vector<HubMessage> q;
    q.push_back(lay(0, 17000, static_cast<uint8_t>(10 + k), false, 0, time, true));
    q.push_back(lay(16, 512, 30, false, 0, time, false));
    if (k % 3 == 1) {
      std::string t = "Motion " + std::to_string(k);
      q.push_back(lay(128, static_cast<uint32_t>(t.size() + 1), 0, true, 0, time, false, t));
    }
    q.push_back(lay(0, 3000, 12, false, 1, time, false));
    return q;
  }

  std::string folder_;
  std::vector<uint8_t> header_;
  std::vector<uint8_t> segment_;
  int32_t pos_ = HUB_ARENA_START;
  int seq_ = 0;

  RecorderState gv_;
};

// One run with call n failing; false when the run never reached call n.
bool sweep_one(const std::string& out, Kind kind, uint64_t n) {
  std::string folder = out + "/" + kind_name(kind) + "-" + std::to_string(n) + "/";
  if (::mkdir(folder.c_str(), 0755) != 0) {
    std::perror(folder.c_str());
    std::exit(2);
  }
  std::vector<Synced> synced;
  Run run(folder);
  SweepEnv env;
  env.fail_at = n;
  env.sticky = kind != Kind::kFault;
  {
    dv::ScopedFileEnv use(&env);
    run.record(kGroups, kFirstTime, false, &synced, [] { return size_t{0}; });
  }
  bool reached = env.failed > 0;
  if (kind != Kind::kFault) env.cut(kind == Kind::kCutAll);
  int reopened = run.reopen();
  FILE* f = std::fopen((folder + "manifest.txt").c_str(), "w");
  if (f == nullptr) {
    std::perror(folder.c_str());
    std::exit(2);
  }
  std::fprintf(f, "kind %s\nfail_at %llu\nreached %d\nreopened %d\n", kind_name(kind),
               static_cast<unsigned long long>(n), reached ? 1 : 0, reopened == 0 ? 1 : 0);
  for (const Synced& g : synced) std::fprintf(f, "synced %u %d\n", g.set, g.time);
  std::fclose(f);
  return reached;
}

void make_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0) {
    std::perror(folder.c_str());
    std::exit(2);
  }
}

// Two runs recorded once, then `states` power cuts at random moments of
// them, each opened by the next recorder.
int power_cuts(const std::string& out, uint64_t seed, int states) {
  constexpr int kGroupsPerRun = 12;
  std::string live = out + "/live/";
  make_folder(live);
  dv::PowerLossFileEnv env;
  std::vector<Synced> synced;
  auto at = [&env] { return env.events(); };
  {
    dv::ScopedFileEnv use(&env);
    Run killed(live);
    killed.record(kGroupsPerRun, kFirstTime, true, &synced, at);
    Run next(live);
    next.record(kGroupsPerRun, kFirstTime + 100, false, &synced, at);
  }
  std::mt19937_64 rng(seed);
  for (int i = 0; i < states; ++i) {
    size_t point = static_cast<size_t>(rng() % (env.events() + 1));
    std::string folder = out + "/state-" + std::to_string(i) + "/";
    make_folder(folder);
    if (env.build_cut_state(point, live, folder, rng) != 0) {
      std::perror(folder.c_str());
      return 2;
    }
    int reopened = Run(folder).reopen();
    FILE* f = std::fopen((folder + "manifest.txt").c_str(), "w");
    if (f == nullptr) {
      std::perror(folder.c_str());
      return 2;
    }
    std::fprintf(f, "kind power\nfail_at %zu\nreached 1\nreopened %d\n", point,
                 reopened == 0 ? 1 : 0);
    for (const Synced& g : synced) {
      if (g.at <= point) std::fprintf(f, "synced %u %d\n", g.set, g.time);
    }
    std::fclose(f);
  }
  std::printf("power %d events %zu reported %zu\n", states, env.events(), synced.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool power = argc == 5 && std::strcmp(argv[1], "--power-cut") == 0;
  if (argc != 2 && !power) {
    std::fprintf(stderr, "usage: %s OUTDIR\n       %s --power-cut SEED STATES OUTDIR\n", argv[0],
                 argv[0]);
    return 2;
  }
  std::string out = argv[argc - 1];
  setenv("DEEPVAULT_LOG", ("dir:" + out).c_str(), 1);
  dv::log_open("rec_fault_sweep", 0);
  if (power) {
    return power_cuts(out, std::strtoull(argv[2], nullptr, 10),
                      static_cast<int>(std::strtol(argv[3], nullptr, 10)));
  }
  for (Kind kind : {Kind::kFault, Kind::kCut, Kind::kCutAll}) {
    uint64_t n = 1;
    while (sweep_one(out, kind, n)) ++n;
    std::printf("%s %llu\n", kind_name(kind), static_cast<unsigned long long>(n));
  }
  return 0;
}
