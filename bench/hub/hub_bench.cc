// Frames per second through memhub, end to end, against a bare relay that
// exchanges the same messages without any hub logic.
//
// One producer writes 4 KiB frames (request, grant, write, acknowledge); N
// consumers each take every notice and touch its payload (one byte per cache
// line). A run ends when every consumer has seen every frame; its figure is
// frames / (time from the first request to the last consumer's last frame).
// The bare relay answers the same requests on the same queue key: a grant at
// the next position, and per acknowledgement one non-blocking send to each
// connected consumer; no pending ring, no GOP marks, no tables, no checks.
// Both are measured in the same process run, alternately (which goes first
// alternates too), at the same scheduling priority (memhub's -10). Printed:
// the best of the rounds for each and their ratio; the median of the rounds'
// own ratios (each round's two runs are back to back, so they share the
// machine's load); the CPU time of memhub or the relay per frame.
//
// The producer never runs more than a window of frames ahead of the slowest
// consumer, in both cases alike, so no consumer queue overflows and no
// consumer is dropped (a drop would show as missing frames and is reported).
//
// Must run in a private IPC namespace (bench/hub/run does that): it creates
// the hub's well-known queue and segment.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "lib/hubclient/hub_client.h"
#include "lib/hubclient/hub_protocol.h"

namespace {

constexpr int32_t kFrameSize = 4096;
constexpr int kVideoStream = 0;
constexpr int kStopStream = 254;  // one text frame on this stream ends a run
constexpr int64_t kWindow = 256;  // frames the producer may run ahead of the slowest consumer
constexpr int32_t kMemsize = HUB_MIN_MEMSIZE;
constexpr int kMaxConsumers = 64;

struct Options {
  std::string memhub;
  bool calibrate = false;  // the relay against a second copy of itself: the noise floor
  int frames = 20000;
  int rounds = 3;
  std::vector<int> consumers = {1, 8, 64};
};

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counters shared with the consumers (an anonymous shared mapping).
struct Shared {
  std::atomic<int64_t> seen[kMaxConsumers];
  std::atomic<int64_t> done[kMaxConsumers];   // frames seen when the stop frame came
  std::atomic<int64_t> touch[kMaxConsumers];  // checksum of the touched bytes
  std::atomic<int> ready;
  std::atomic<int> finished;
};

bool hub_objects_exist() {
  return msgget(HUB_QUEUE_KEY, 0777) >= 0 && shmget(HUB_SEGMENT_KEY, 0, 0777) >= 0;
}

bool wait_until(bool (*cond)(), double timeout) {
  double end = now_s() + timeout;
  while (now_s() < end) {
    if (cond()) return true;
    usleep(1000);
  }
  return false;
}

bool hub_objects_gone() { return !hub_objects_exist(); }

// ---------------------------------------------------------------------------
// The bare relay: the message pattern of the hub and nothing else.

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

void install_term() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
}

[[noreturn]] void bare_relay() {
  install_term();
  // The scheduling priority memhub gives itself, so both run alike.
  setpriority(PRIO_PROCESS, 0, -10);
  int q = msgget(HUB_QUEUE_KEY, IPC_CREAT | IPC_EXCL | 0777);
  int shmid = shmget(HUB_SEGMENT_KEY, kMemsize, IPC_CREAT | IPC_EXCL | 0777);
  if (q < 0 || shmid < 0) {
    std::perror("bare relay");
    _exit(1);
  }
  int clients[kMaxConsumers];
  int nclients = 0;
  int32_t pos = HUB_ARENA_START;
  struct {
    long mtype;
    uint8_t body[64];
  } in;
  HubMessage m;
  while (!g_stop) {
    if (msgrcv(q, &in, sizeof in.body, 0, MSG_NOERROR) < 0) continue;
    hub_decode_body(in.mtype, in.body, &m);
    int to = m.reply_id;
    switch (hub_kind(m.type)) {
      case SHM_MSG_TYPE_REQ_SHM:
        m.reply_id = shmid;
        m.size = kMemsize;
        hub_send(to, m, IPC_NOWAIT);
        break;
      case SHM_MSG_TYPE_CONNECT:
        if (nclients < kMaxConsumers) clients[nclients++] = to;
        break;
      case SHM_MSG_TYPE_REQ_MEM:
        if (pos + m.size >= kMemsize) pos = HUB_ARENA_START;
        m.type = SHM_MSG_TYPE_ACK_MEM | static_cast<uint32_t>(hub_stream(m.type));
        m.offset = pos;
        hub_send(to, m, IPC_NOWAIT);
        break;
      case SHM_MSG_TYPE_ACK_MEM:
        for (int i = 0; i < nclients; ++i) hub_send(clients[i], m, IPC_NOWAIT);
        pos += (m.size + 3) & ~3;
        break;
      default:
        break;
    }
  }
  msgctl(q, IPC_RMID, nullptr);
  shmctl(shmid, IPC_RMID, nullptr);
  _exit(0);
}

// ---------------------------------------------------------------------------
// memhub in a scratch system root.

std::string g_root;

bool make_root() {
  char tmpl[] = "/tmp/hub_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  if (mkdir((g_root + "/etc").c_str(), 0755) != 0 || mkdir((g_root + "/log").c_str(), 0755) != 0) {
    return false;
  }
  std::ofstream ini(g_root + "/etc/streams.ini");
  ini << "[common]\nmemsize = " << kMemsize << "\ngop = 75\nDeviceID = bench\n"
      << "[stream_0]\nON = 1\ntype = T_VIDEO\ncodec = mpeg4\nname = cam\n"
      << "[stream_254]\nON = 1\ntype = T_TEXT\ncodec = text\nname = stop\n";
  return static_cast<bool>(ini);
}

[[noreturn]] void exec_memhub(const std::string& path) {
  setenv("DEEPVAULT_ROOT", g_root.c_str(), 1);
  setenv("DEEPVAULT_LOG", ("dir:" + g_root + "/log").c_str(), 1);
  setenv("DEEPVAULT_FOREGROUND", "1", 1);
  execl(path.c_str(), "memhub", "-nowd", static_cast<char*>(nullptr));
  std::perror("exec memhub");
  _exit(127);
}

// ---------------------------------------------------------------------------
// Consumers and producer.

[[noreturn]] void consumer(int index, Shared* sh) {
  HubClient c;
  if (hub_open(&c) != 0 || hub_create_reply_queue(&c, "hub_bench") < 0 ||
      hub_request_shm(&c, true) != HUB_OK || hub_connect(&c) != HUB_OK) {
    std::perror("consumer");
    _exit(1);
  }
  sh->ready.fetch_add(1);
  int64_t seen = 0;
  int64_t sum = 0;
  HubMessage n;
  for (;;) {
    if (hub_receive(&c, &n, true) != 1) {
      std::perror("consumer receive");
      break;
    }
    if (hub_stream(n.type) == kStopStream) break;
    const uint8_t* p = hub_payload(&c, n);
    if (p != nullptr) {
      for (int32_t i = 0; i < n.size; i += 64) sum += p[i];
    }
    ++seen;
    sh->seen[index].store(seen, std::memory_order_relaxed);
  }
  sh->touch[index].store(sum);
  sh->done[index].store(seen);
  sh->finished.fetch_add(1);
  hub_close(&c);
  _exit(0);
}

struct RunResult {
  double fps = 0;
  double server_us = 0;  // CPU time of memhub / the relay per frame, microseconds
  int64_t missing = 0;   // frames some consumer did not see
  bool ok = false;
};

RunResult run_once(const Options& o, bool through_hub, int nconsumers, Shared* sh) {
  RunResult res;
  std::memset(static_cast<void*>(sh), 0, sizeof *sh);
  pid_t server = fork();
  if (server == 0) {
    // Both servers are started the same way, as programs of their own (the
    // kernel may place a task anew when it executes a program, and placement
    // matters a lot to message round trips).
    if (through_hub && !o.calibrate) exec_memhub(o.memhub);
    execl("/proc/self/exe", "hub_bench", "--relay", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!wait_until(hub_objects_exist, 10)) {
    std::fprintf(stderr, "%s did not start\n", through_hub ? "memhub" : "bare relay");
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return res;
  }
  std::vector<pid_t> kids;
  for (int i = 0; i < nconsumers; ++i) {
    pid_t p = fork();
    if (p == 0) consumer(i, sh);
    kids.push_back(p);
  }
  double t_ready = now_s() + 10;
  while (sh->ready.load() < nconsumers && now_s() < t_ready) usleep(1000);

  HubClient prod;
  bool ok = hub_open(&prod) == 0 && hub_create_reply_queue(&prod, "hub_bench") >= 0 &&
            hub_request_shm(&prod, false) == HUB_OK && sh->ready.load() == nconsumers;
  double t0 = now_s();
  int64_t slowest = 0;
  for (int64_t f = 0; ok && f < o.frames; ++f) {
    // Flow control, the same for both: stay within the window.
    while (f - slowest >= kWindow) {
      int64_t m = INT64_MAX;
      for (int i = 0; i < nconsumers; ++i) {
        m = std::min(m, sh->seen[i].load(std::memory_order_relaxed));
      }
      slowest = m;
      if (f - slowest >= kWindow) sched_yield();
    }
    HubMessage g;
    if (hub_request_mem(&prod, kVideoStream, kFrameSize, &g) != HUB_OK) {
      ok = false;
      break;
    }
    uint8_t* dst = hub_grant_ptr(&prod, g, kFrameSize);
    if (dst != nullptr) std::memset(dst, static_cast<int>(f & 0xFF), kFrameSize);
    g.size = dst != nullptr ? kFrameSize : -1;
    g.frame_no = static_cast<int32_t>(f);
    if (hub_ack_mem(&prod, g) != HUB_OK) ok = false;
  }
  if (ok) ok = hub_publish_text(&prod, kStopStream, "stop", false) == HUB_OK;
  double t_end = now_s() + 30;
  while (ok && sh->finished.load() < nconsumers && now_s() < t_end) {
    for (int i = 0; i < 50 && sh->finished.load() < nconsumers; ++i) sched_yield();
  }
  double t1 = now_s();
  bool all_done = sh->finished.load() == nconsumers;
  for (int i = 0; i < nconsumers; ++i) res.missing += o.frames - sh->done[i].load();
  hub_close(&prod);
  for (pid_t p : kids) {
    if (!all_done) kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  kill(server, SIGTERM);
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  wait4(server, nullptr, 0, &ru);
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  res.server_us = cpu * 1e6 / o.frames;
  wait_until(hub_objects_gone, 5);
  res.ok = ok && all_done;
  res.fps = res.ok ? o.frames / (t1 - t0) : 0;
  return res;
}

std::vector<int> parse_list(const char* s) {
  std::vector<int> out;
  while (*s) {
    char* end;
    long v = std::strtol(s, &end, 10);
    if (end == s || v < 1 || v > kMaxConsumers) return {};
    out.push_back(static_cast<int>(v));
    s = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return {};
  }
  return out;
}

std::string default_memhub() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "memhub";
  buf[n] = '\0';
  std::string self = buf;
  std::string dir = self.substr(0, self.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/bin/memhub";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.memhub = default_memhub();
  if (argc == 2 && std::string(argv[1]) == "--relay") bare_relay();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--memhub" && v) {
      o.memhub = v;
      ++i;
    } else if (a == "--frames" && v) {
      o.frames = std::atoi(v);
      ++i;
    } else if (a == "--rounds" && v) {
      o.rounds = std::atoi(v);
      ++i;
    } else if (a == "--calibrate") {
      o.calibrate = true;
    } else if (a == "--consumers" && v) {
      o.consumers = parse_list(v);
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--memhub PATH] [--frames N] [--rounds R] [--consumers 1,8,64] "
                   "[--calibrate]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.frames < 1 || o.rounds < 1 || o.consumers.empty()) {
    std::fprintf(stderr, "bad options\n");
    return 2;
  }
  const char* ns = std::getenv("DEEPVAULT_PRIVATE_NS");
  if (ns == nullptr || std::strcmp(ns, "1") != 0) {
    std::fprintf(stderr, "run me inside private namespaces: bench/hub/run\n");
    return 2;
  }
  if (access(o.memhub.c_str(), X_OK) != 0 || !make_root()) {
    std::fprintf(stderr, "cannot run %s\n", o.memhub.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  void* map =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return 2;
  Shared* sh = static_cast<Shared*>(map);

  std::printf("hub benchmark: %d frames of %d bytes per run, best of %d rounds%s\n", o.frames,
              kFrameSize, o.rounds,
              o.calibrate ? " (calibration: the relay against a copy of itself)" : "");
  std::printf("%9s %12s %12s %7s %8s %14s %14s\n", "consumers", "bare fps", "memhub fps", "ratio",
              "median", "bare us/frame", "memhub us/frame");
  bool all_ok = true;
  for (int n : o.consumers) {
    double best_bare = 0, best_hub = 0;
    std::vector<double> paired;  // ratio of each round's two runs, taken back to back
    double cpu_bare = 1e9, cpu_hub = 1e9;
    int64_t missing = 0;
    bool ok = true;
    for (int r = 0; r < o.rounds; ++r) {
      // Alternate which one goes first, so neither always follows the other.
      RunResult b, h;
      if (r % 2 == 0) {
        b = run_once(o, false, n, sh);
        h = run_once(o, true, n, sh);
      } else {
        h = run_once(o, true, n, sh);
        b = run_once(o, false, n, sh);
      }
      ok = ok && b.ok && h.ok;
      missing += b.missing + h.missing;
      if (b.ok && h.ok && b.fps > 0) paired.push_back(h.fps / b.fps);
      best_bare = std::max(best_bare, b.fps);
      best_hub = std::max(best_hub, h.fps);
      if (b.ok) cpu_bare = std::min(cpu_bare, b.server_us);
      if (h.ok) cpu_hub = std::min(cpu_hub, h.server_us);
    }
    double ratio = best_bare > 0 ? best_hub / best_bare : 0;
    std::sort(paired.begin(), paired.end());
    double median = paired.empty() ? 0
                    : paired.size() % 2
                        ? paired[paired.size() / 2]
                        : (paired[paired.size() / 2 - 1] + paired[paired.size() / 2]) / 2;
    std::printf("%9d %12.0f %12.0f %7.3f %8.3f %14.2f %14.2f%s\n", n, best_bare, best_hub, ratio,
                median, cpu_bare, cpu_hub, ok && missing == 0 ? "" : "  (incomplete runs)");
    std::fflush(stdout);
    all_ok = all_ok && ok && missing == 0;
  }
  if (std::getenv("HUB_BENCH_KEEP") != nullptr) {
    std::printf("memhub's root and log kept in %s\n", g_root.c_str());
  } else {
    std::string cmd = "rm -rf '" + g_root + "'";
    if (std::system(cmd.c_str()) != 0)
      std::fprintf(stderr, "could not remove %s\n", g_root.c_str());
  }
  return all_ok ? 0 : 1;
}
