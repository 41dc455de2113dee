/*
 * Wraps poll, send, recv and the monotonic clock into bounded waits for the server's sockets.
 * send_all loops until every byte is out and waits for room when the socket would block.
 * drain_socket shuts the socket down and hands off to drain_only, which reads and discards until
 * its 2 s deadline, a quiet wait or the end of the stream. drain_only and pause_ms both measure
 * the time left with monotonic_seconds, so a jump of the wall clock neither stretches nor cuts
 * them.
 */
#include "server/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

namespace dv::server {
namespace {

constexpr int kDrainWaitMs = 2000;
constexpr double kDrainTotalSeconds = 2.0;

}  // namespace

int wait_readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  // A negative timeout would make poll wait for ever; clamping it to 0 turns it into an immediate
  // check.
  int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (r < 0) return -1;
  return r > 0 ? 1 : 0;
}

long send_all(int fd, const void* data, size_t n, volatile std::sig_atomic_t* stop) {
  const char* p = static_cast<const char*>(data);
  size_t left = n;
  while (left > 0) {
    if (stop != nullptr && *stop) return -1;
    ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The send buffer is full: wait up to 1 s for room, then retry whatever poll answered; the
        // stop flag is checked again at the top of the loop.
        struct pollfd pw = {fd, POLLOUT, 0};
        ::poll(&pw, 1, 1000);
        continue;
      }
      return -1;
    }
    if (w == 0) return 0;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<long>(n);
}

bool peer_alive(int fd) {
  ssize_t r = ::send(fd, "", 0, MSG_NOSIGNAL);
  // errno is read only when r < 0, because || stops at r >= 0; an interruption or a full buffer
  // still counts as alive.
  return r >= 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
}

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void drain_only(int fd) {
  const double give_up = monotonic_seconds() + kDrainTotalSeconds;
  char buf[100];
  for (;;) {
    const double left = give_up - monotonic_seconds();
    if (left <= 0) return;
    // The +1 keeps a leftover such as 0.0004 s from truncating to a 0 ms wait: 1.5 s left gives
    // 1501 ms, and 5 s would be capped at 2000.
    int wait_ms = static_cast<int>(left * 1000) + 1;
    if (wait_ms > kDrainWaitMs) wait_ms = kDrainWaitMs;
    int r = wait_readable(fd, wait_ms);
    // An interrupted wait retries against the same deadline, so signals cannot stretch the 2 s
    // total.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

void drain_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  drain_only(fd);
}

void pause_ms(int ms, volatile std::sig_atomic_t* stop) {
  const double until = monotonic_seconds() + ms / 1000.0;
  for (;;) {
    if (stop != nullptr && *stop) return;
    const double left = until - monotonic_seconds();
    if (left <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    // A signal ends the sleep instead of resuming it, so a stop raised by a handler is seen at
    // once; a sleep that ran to its end loops and rechecks the time left.
    if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) return;
  }
}

}  // namespace dv::server
