// live_bare_sender: the least a live server can do, for bench/live. One
// process accepts N connections, takes the hub's notices and writes every
// frame to every socket straight from the shared segment, with the live
// stream's framing (digest, group headers, chunk words, time words) and
// blocking writes: no spooler, no commands, no statekeeper, no checks.
//
//   live_bare_sender --port P --clients N
//
// Prints "port P" once listening; runs until SIGTERM.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/hubclient/hub_client.h"
#include "lib/platform/le.h"
#include "lib/platform/signals.h"

namespace {

dv::SigFlag g_stop = 0;

// Sends the whole iovec array with sendmsg, retrying on EINTR unless a stop was asked for, and
// returns silently on any other error, so a dead client is simply skipped. The socket is blocking,
// so one slow reader holds up every other client and the hub loop.
void write_all(int fd, iovec* iov, int n) {
  while (n > 0) {
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(n);
    ssize_t s = sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (s < 0) {
      if (errno == EINTR && !g_stop) continue;
      return;
    }
    size_t left = static_cast<size_t>(s);
    // Drops the iovecs that were sent in full and trims the one sent in part. With lengths 8 and
    // 100 and s = 50, the first is dropped (42 left), and the second starts 42 bytes later with
    // length 58.
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, clients = 1;
  // Arguments are read in flag/value pairs, and unknown flags are skipped with their value. With
  // port 0 the kernel picks one, which getsockname then reports.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port")
      port = std::atoi(argv[i + 1]);
    else if (a == "--clients")
      clients = std::atoi(argv[i + 1]);
  }
  dv::on_stop_signals(&g_stop);
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 128) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("live_bare_sender");
    return 1;
  }
  std::printf("port %d\n", ntohs(sa.sin_port));
  std::fflush(stdout);
  std::vector<int> fds;
  // Exactly `clients` connections are accepted before the hub is joined, and only those ever get
  // frames. A failed accept is simply retried.
  while (static_cast<int>(fds.size()) < clients && !g_stop) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fds.push_back(fd);
  }
  HubClient hub;
  hub.stop = dv::StopFlags{&g_stop, nullptr};
  int32_t doff = 0, dsize = 0;
  if (hub_open(&hub) != 0 || hub_create_reply_queue(&hub, argv[0]) < 0 ||
      hub_request_shm(&hub, true) != HUB_OK || hub_request_config(&hub, &doff, &dsize) != HUB_OK ||
      hub_connect(&hub) != HUB_OK) {
    std::fprintf(stderr, "live_bare_sender: no hub: %s\n", std::strerror(errno));
    return 1;
  }
  // Nothing is sent before the first GOP notice. That notice puts the digest, read from the
  // segment at doff, ahead of the first group header. started stays set after a reconnect, so the
  // digest is not sent again.
  bool started = false;
  while (!g_stop) {
    HubMessage m;
    if (hub_receive(&hub, &m, true) != 1) continue;
    if (hub_is_dropped_notice(m)) {  // it fell behind: join again, as the live service does
      if (hub_reconnect(&hub, &doff, &dsize) != HUB_OK) break;
      continue;
    }
    // Only memory acknowledgements without the reload flag carry a frame worth forwarding.
    if (hub_kind(m.type) != SHM_MSG_TYPE_ACK_MEM || (m.type & SHM_MSG_FLAG_RELOAD)) continue;
    if (m.type & SHM_MSG_FLAG_GOP) {
      uint8_t gh[13];
      // The 13-byte group header is the marker word, the GOP time, a zero word and a zero byte.
      dv::put_u32le(gh, 0xB5B5B505);
      dv::put_u32le(gh + 4, static_cast<uint32_t>(m.gop_time));
      dv::put_u32le(gh + 8, 0);
      gh[12] = 0;
      for (int fd : fds) {
        iovec iov[2];
        int n = 0;
        if (!started) iov[n++] = {hub.base + doff, static_cast<size_t>(dsize)};
        iov[n++] = {gh, sizeof gh};
        write_all(fd, iov, n);
      }
      started = true;
    }
    const uint8_t* p = hub_payload(&hub, m);
    // Frames before the first group, negative sizes and missing payloads are skipped.
    if (!started || m.size < 0 || (m.size > 0 && p == nullptr)) continue;
    uint32_t left = static_cast<uint32_t>(m.size);
    bool first = true;
    do {
      // Chunks hold at most 0xFFFF bytes, so 150000 bytes go out as 65535, 65535 and 18930. The
      // head word carries the chunk length in the low 16 bits, the level in bits 16 to 20, last in
      // bit 22, first in bit 23 and the stream byte on top. A zero-size frame still sends one
      // empty chunk marked both first and last.
      uint32_t c = left > 0xFFFF ? 0xFFFF : left;
      bool last = c == left;
      uint8_t head[8];
      dv::put_u32le(head, c | (uint32_t{m.level & 0x1Fu} << 16) | (last ? 1u << 22 : 0) |
                              (first ? 1u << 23 : 0) | (uint32_t{m.type & 0xFFu} << 24));
      size_t hl = 4;
      // Only a video frame's first chunk gets the time word, built from the time code with the
      // frame number's low byte shifted to bit 16.
      if (first && m.stream_type == T_VIDEO) {
        dv::put_u32le(head + 4, m.time_code | (static_cast<uint32_t>(m.frame_no & 0xFF) << 16));
        hl = 8;
      }
      for (int fd : fds) {
        iovec iov[2] = {{head, hl}, {const_cast<uint8_t*>(p), c}};
        // An empty chunk writes the header alone.
        write_all(fd, iov, c > 0 ? 2 : 1);
      }
      if (p != nullptr) p += c;
      left -= c;
      first = false;
    } while (left > 0);
  }
  hub_close(&hub);
  for (int fd : fds) close(fd);
  return 0;
}
