#include "lib/archivereader/socket_sender.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/log.h"

namespace dv {

SocketSender::SocketSender(int fd, volatile std::sig_atomic_t* stop)
    : fd_(fd), stop_(stop != nullptr ? stop : &own_stop_) {}

bool SocketSender::add(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0 && !stopped()) {
    if (fill_ == 0 && n >= kBufferSize) {
      // A large payload goes straight from the mapping: the bytes on the wire
      // are the same, without a copy.
      return send_blocking(b, n);
    }
    size_t take = kBufferSize - fill_ < n ? kBufferSize - fill_ : n;
    memcpy(buf_ + fill_, b, take);
    fill_ += take;
    b += take;
    n -= take;
    if (fill_ == kBufferSize && !sync()) return false;
  }
  return true;
}

bool SocketSender::sync() {
  if (fill_ == 0) return true;
  bool ok = send_blocking(buf_, fill_);
  fill_ = 0;
  return ok;
}

bool SocketSender::send_blocking(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  int idle = 0;
  bool failed_once = false;
  while (n > 0) {
    if (stopped()) return false;
    struct pollfd pfd = {fd_, POLLOUT, 0};
    int r = ::poll(&pfd, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (::send(fd_, b, 0, MSG_NOSIGNAL) < 0) {
        log_msg("Connetion closed\n");
        *stop_ = 1;
        return false;
      }
      if (++idle > idle_limit_) {
        log_msg("No activity on socket. Connection closed\n");
        *stop_ = 1;
        return false;
      }
      continue;
    }
    ssize_t k = ::send(fd_, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      b += k;
      n -= static_cast<size_t>(k);
      sent_ += static_cast<uint64_t>(k);
      idle = 0;
      failed_once = false;
    } else if (k == 0) {
      log_msg("send() shutdown, exit\n");
      *stop_ = 1;
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      continue;
    } else if (!failed_once) {
      log_msg("Send error: %s. Trying to repeat\n", strerror(errno));
      failed_once = true;
    } else {
      log_msg("Send error: %s\n", strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace dv
