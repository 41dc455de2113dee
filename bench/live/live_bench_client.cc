// live_bench_client: N live connections read side by side, and a hub consumer
// beside them that notes when each frame was published, for bench/live.
//
//   live_bench_client --port P --clients N --seconds S [--one-camera]
//
// --one-camera: connection i asks the server (STRIP_ lines) for camera i % 4
// alone, as a player of one camera's RTSP path gets it.
//
// Reads every connection flat out (epoll), walks the live byte stream with
// the least work (payloads are skipped, not copied) and, for each complete
// frame, looks up when the hub announced it: the key is stream, size, time
// code and frame number. Prints one JSON object: per client the frames and
// bytes received and the frames missed while it was connected, and the
// latencies (announcement to the frame's last byte) of every frame.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/hubclient/hub_client.h"
#include "lib/platform/le.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t frame_key(int stream, uint32_t size, uint32_t time_word, uint32_t gop_time) {
  return (uint64_t{static_cast<uint32_t>(stream)} << 56) ^ (uint64_t{size} << 24) ^ time_word ^
         (uint64_t{gop_time} << 28);
}

struct Published {
  double at;
  int stream;
};

std::mutex g_mu;
std::unordered_map<uint64_t, std::vector<double>> g_published;  // key -> announcements
std::vector<double> g_published_times;                          // every video frame, in order
std::vector<double> g_published_camera[4];                      // the cameras' frames, in order
std::atomic<bool> g_stop{false};

// The hub consumer: notes every frame notice as it comes (a blocking receive,
// so it hears of a frame as soon as the servers do).
void tap(HubClient* hub) {
  while (!g_stop) {
    HubMessage m;
    if (hub_receive(hub, &m, true) != 1) continue;
    double t = now_s();
    if (hub_kind(m.type) != SHM_MSG_TYPE_ACK_MEM || (m.type & SHM_MSG_FLAG_RELOAD)) continue;
    int stream = hub_stream(m.type);
    // Video only: audio and text frames have no time word to tell them apart.
    if (m.size < 0 || m.stream_type != T_VIDEO) continue;
    uint32_t tw = m.time_code | (static_cast<uint32_t>(m.frame_no & 0xFF) << 16);
    std::lock_guard<std::mutex> lock(g_mu);
    g_published[frame_key(stream, static_cast<uint32_t>(m.size), tw,
                          static_cast<uint32_t>(m.gop_time))]
        .push_back(t);
    g_published_times.push_back(t);
    if (stream < 4) g_published_camera[stream].push_back(t);
  }
}

// When the frame received at t was announced: the latest announcement of its
// key before t (keys may repeat over a long run), allowing for a listener
// that was scheduled late (it notes the time after its receive returns, and
// shares the processor with every server); -1 when none.
double announced_at(uint64_t key, double t) {
  auto it = g_published.find(key);
  if (it == g_published.end()) return -1;
  double best = -1;
  for (double a : it->second) {
    if (a <= t + 0.05 && a > best) best = a;
  }
  return best;
}

struct Conn {
  int fd = -1;
  // Parser state.
  std::vector<uint8_t> head;  // digest or a unit's header being gathered
  size_t need = 8;            // bytes wanted in head
  int phase = 0;  // 0 digest head, 1 digest body, 2 word, 3 group rest, 4 time word, 5 payload
  uint8_t types[256] = {};
  uint32_t skip = 0;  // payload bytes left in the chunk
  int stream = -1;
  uint32_t size = 0, time_word = 0;
  uint32_t gop_time = 0;  // of the last group header
  bool last = false;
  // Results.
  uint64_t frames = 0, bytes = 0;
  double first_at = 0, last_at = 0;
  struct Received {
    uint64_t key, key_any_group;
    double at;
  };
  std::vector<Received> received;  // video frames
  bool closed = false;
};

void parse_digest(Conn* c) {
  const uint8_t* d = c->head.data();
  size_t trailer = dv::get_u16le(d + 4);
  size_t pos = 8;
  auto skip_str = [&] {
    while (pos < trailer && d[pos] != 0) ++pos;
    ++pos;
  };
  skip_str();
  while (pos + 2 <= trailer) {
    int n = d[pos];
    c->types[n] = d[pos + 1];
    pos += 2;
    skip_str();
    skip_str();
    skip_str();
  }
}

void frame_done(Conn* c, double t) {
  ++c->frames;
  if (c->first_at == 0) c->first_at = t;
  c->last_at = t;
  if (c->types[c->stream] == T_VIDEO)
    c->received.push_back({frame_key(c->stream, c->size, c->time_word, c->gop_time),
                           frame_key(c->stream, c->size, c->time_word, 0), t});
}

// Walks the bytes; payloads are skipped.
void consume(Conn* c, const uint8_t* p, size_t n, double t) {
  c->bytes += n;
  while (n > 0) {
    if (c->phase == 5) {
      size_t k = std::min<size_t>(n, c->skip);
      c->skip -= static_cast<uint32_t>(k);
      c->size += static_cast<uint32_t>(k);
      p += k;
      n -= k;
      if (c->skip == 0) {
        if (c->last) frame_done(c, t);
        c->phase = 2;
        c->need = 4;
        c->head.clear();
      }
      continue;
    }
    size_t k = std::min(n, c->need - c->head.size());
    c->head.insert(c->head.end(), p, p + k);
    p += k;
    n -= k;
    if (c->head.size() < c->need) continue;
    const uint8_t* h = c->head.data();
    switch (c->phase) {
      case 0:
        c->need = size_t{dv::get_u16le(h + 4)} + dv::get_u16le(h + 6);
        c->phase = 1;
        break;
      case 1:
        parse_digest(c);
        c->phase = 2;
        c->need = 4;
        c->head.clear();
        break;
      case 2: {
        uint32_t w = dv::get_u32le(h);
        if (w == 0xB5B5B505) {
          c->phase = 3;
          c->need = 13;
          break;
        }
        if (w == 0xB505B5B5) {  // a digest again (reload)
          c->phase = 0;
          c->need = 8;
          break;
        }
        bool first = w & (1u << 23);
        c->last = w & (1u << 22);
        if (first) {
          c->stream = static_cast<int>(w >> 24);
          c->size = 0;
          c->time_word = 0;
        }
        c->skip = w & 0xFFFF;
        if (first && c->types[c->stream] == T_VIDEO) {
          c->phase = 4;
          c->need = 8;
          break;
        }
        c->phase = 5;
        c->head.clear();
        if (c->skip == 0) {
          if (c->last) frame_done(c, t);
          c->phase = 2;
          c->need = 4;
        }
        break;
      }
      case 3:
        c->gop_time = dv::get_u32le(h + 4);
        c->phase = 2;
        c->need = 4;
        c->head.clear();
        break;
      case 4:
        c->time_word = dv::get_u32le(h + 4);
        c->phase = 5;
        c->head.clear();
        if (c->skip == 0) {
          if (c->last) frame_done(c, t);
          c->phase = 2;
          c->need = 4;
        }
        break;
    }
  }
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, clients = 1;
  double seconds = 10;
  bool one_camera = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--one-camera") {
      one_camera = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--port")
      port = std::atoi(argv[i + 1]);
    else if (a == "--clients")
      clients = std::atoi(argv[i + 1]);
    else if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    ++i;
  }
  HubClient hub;
  if (hub_open(&hub) != 0 || hub_create_reply_queue(&hub, argv[0]) < 0 ||
      hub_request_shm(&hub, true) != HUB_OK || hub_connect(&hub) != HUB_OK) {
    std::fprintf(stderr, "live_bench_client: no hub: %s\n", std::strerror(errno));
    return 1;
  }
  std::thread tapper(tap, &hub);

  int ep = epoll_create1(0);
  std::vector<Conn> conns(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    Conn& c = conns[static_cast<size_t>(i)];
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::fprintf(stderr, "live_bench_client: connect: %s\n", std::strerror(errno));
      return 1;
    }
    if (one_camera) {
      // Every stream the recorder has but this connection's camera.
      std::string strip;
      for (int s : {0, 1, 2, 3, 16, 17, 128, 129, 130, 131, 255}) {
        if (s == i % 4) continue;
        char line[16];
        std::snprintf(line, sizeof line, "STRIP_%02x\r\n", s);
        strip += line;
      }
      if (send(c.fd, strip.data(), strip.size(), 0) != static_cast<ssize_t>(strip.size())) {
        std::fprintf(stderr, "live_bench_client: send: %s\n", std::strerror(errno));
        return 1;
      }
    }
    fcntl(c.fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  std::printf("connected\n");
  std::fflush(stdout);

  std::vector<uint8_t> buf(1 << 18);
  double end = now_s() + seconds;
  epoll_event evs[64];
  while (now_s() < end) {
    int n = epoll_wait(ep, evs, 64, 50);
    double t = now_s();
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[evs[i].data.u32];
      for (;;) {
        ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
        if (r > 0) {
          consume(&c, buf.data(), static_cast<size_t>(r), t);
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.closed = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
        break;
      }
    }
  }
  g_stop = true;
  msgctl(hub.reply_qid, IPC_RMID, nullptr);  // ends the tap's waiting receive
  tapper.join();
  hub_close(&hub);

  std::vector<double> all;
  std::printf("{\"clients\": [");
  for (size_t i = 0; i < conns.size(); ++i) {
    Conn& c = conns[i];
    std::vector<double> announced;
    uint64_t unmatched = 0;
    for (const auto& [key, key_any, t] : c.received) {
      double a = announced_at(key, t);
      if (a < 0) a = announced_at(key_any, t);
      if (a < 0) {
        ++unmatched;
        continue;
      }
      announced.push_back(a);
      all.push_back(t > a ? t - a : 0.0);
    }
    // Frames announced while the client was served (from its first frame to
    // half a second before its last) that it did not get.
    uint64_t published = 0, got = 0;
    if (!announced.empty()) {
      double from = *std::min_element(announced.begin(), announced.end());
      double to = *std::max_element(announced.begin(), announced.end()) - 0.5;
      for (double t : one_camera ? g_published_camera[i % 4] : g_published_times) {
        published += t >= from && t <= to;
      }
      for (double t : announced) got += t >= from && t <= to;
    }
    std::printf(
        "%s{\"frames\": %llu, \"bytes\": %llu, \"first\": %.4f, \"last\": %.4f, "
        "\"missed\": %lld, \"unmatched\": %llu, \"closed\": %s}",
        i ? ", " : "", static_cast<unsigned long long>(c.frames),
        static_cast<unsigned long long>(c.bytes), c.first_at, c.last_at,
        static_cast<long long>(published) - static_cast<long long>(got),
        static_cast<unsigned long long>(unmatched), c.closed ? "true" : "false");
  }
  double announced_per_s = 0;
  if (g_published_times.size() > 1) {
    announced_per_s = static_cast<double>(g_published_times.size() - 1) /
                      (g_published_times.back() - g_published_times.front());
  }
  std::printf(
      "], \"announced_per_s\": %.1f, \"latency_median\": %.6f, \"latency_p99\": %.6f, "
      "\"latency_count\": %zu}\n",
      announced_per_s, percentile(all, 0.5), percentile(all, 0.99), all.size());
  return 0;
}
