// rtsp_bench_tap: a hub consumer that prints, for every video frame the hub
// announces, "stream size seconds" (CLOCK_MONOTONIC, the clock of Python's
// time.monotonic) as soon as it hears of it, for bench/rtsp to measure the
// latency from announcement to a client's last byte. Ends at SIGTERM.
#include <sys/msg.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/hubclient/hub_client.h"

namespace {

volatile sig_atomic_t g_stop = 0;
int g_qid = -1;

void on_stop(int) {
  g_stop = 1;
  if (g_qid >= 0) msgctl(g_qid, IPC_RMID, nullptr);  // ends the waiting receive
}

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int, char** argv) {
  HubClient hub;
  if (hub_open(&hub) != 0 || hub_create_reply_queue(&hub, argv[0]) < 0 ||
      hub_request_shm(&hub, true) != HUB_OK || hub_connect(&hub) != HUB_OK) {
    std::fprintf(stderr, "rtsp_bench_tap: no hub: %s\n", std::strerror(errno));
    return 1;
  }
  g_qid = hub.reply_qid;
  std::signal(SIGTERM, on_stop);
  std::printf("connected\n");
  std::fflush(stdout);
  while (!g_stop) {
    HubMessage m;
    const int r = hub_receive(&hub, &m, true);
    const double t = now_s();
    if (r < 0 && errno != EINTR) break;
    if (r != 1) continue;
    if (hub_kind(m.type) != SHM_MSG_TYPE_ACK_MEM || (m.type & SHM_MSG_FLAG_RELOAD)) continue;
    if (m.size <= 0 || m.stream_type != T_VIDEO) continue;
    std::printf("%d %d %.6f\n", hub_stream(m.type), m.size, t);
    std::fflush(stdout);
  }
  if (!g_stop) msgctl(hub.reply_qid, IPC_RMID, nullptr);
  hub_close(&hub);
  return 0;
}
