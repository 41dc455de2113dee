/*
 * Gathers reply bytes into one iovec list and writes them with vectored, non-blocking sends. add
 * copies small pieces into a 64 KiB staging area and sends payloads of kBufferSize or more at
 * once, but only after a sync so the order on the wire holds. add_stable refers to larger pieces
 * without copying them. sync hands every piece to send_pieces and then resets the stage and the
 * piece list. send_pieces polls a second at a time while the socket is full, and it sets the
 * shared stop flag when the peer closes or stays idle too long.
 */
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
  if (n == 0 || stopped()) return true;
  if (n >= kBufferSize) {
    // A large payload goes out at once, after what was gathered before it.
    return sync() && send_blocking(p, n);
  }
  return copy(p, n);
}

bool SocketSender::add_stable(const void* p, size_t n) {
  if (n == 0 || stopped()) return true;
  if (n < kStableMin) return copy(p, n);
  // A full piece table is written out first so the new piece has a slot.
  if (piece_count_ == kMaxPieces && !sync()) return false;
  pieces_[piece_count_++] = iovec{const_cast<void*>(p), n};
  pending_ += n;
  // Referred bytes cost no stage space, so they are flushed by total size instead, at 1 MiB
  // pending.
  return pending_ < kFlushBytes || sync();
}

bool SocketSender::copy(const void* p, size_t n) {
  // The stage is reused only after sync, so pieces already pointing into it stay valid until they
  // are sent.
  if ((stage_fill_ + n > kStageSize || piece_count_ == kMaxPieces) && !sync()) return false;
  uint8_t* at = stage_ + stage_fill_;
  std::memcpy(at, p, n);
  stage_fill_ += n;
  pending_ += n;
  iovec* last = piece_count_ > 0 ? &pieces_[piece_count_ - 1] : nullptr;
  // Back-to-back copies extend the last piece; a stable piece between them breaks the adjacency
  // and starts a new one.
  if (last != nullptr && static_cast<uint8_t*>(last->iov_base) + last->iov_len == at) {
    last->iov_len += n;
  } else {
    pieces_[piece_count_++] = iovec{at, n};
  }
  return true;
}

bool SocketSender::sync() {
  if (piece_count_ == 0) return true;
  bool ok = send_pieces(pieces_, piece_count_);
  // The gathered bytes are dropped whether or not the send succeeded.
  piece_count_ = 0;
  stage_fill_ = 0;
  pending_ = 0;
  return ok;
}

bool SocketSender::send_blocking(const void* p, size_t n) {
  iovec v{const_cast<void*>(p), n};
  return send_pieces(&v, n > 0 ? 1 : 0);
}

// Advances v and edits the iovecs in place as bytes go out; callers must not reuse them
// afterwards.
bool SocketSender::send_pieces(iovec* v, int count) {
  int idle = 0;
  bool failed_once = false;
  while (count > 0 && v->iov_len == 0) ++v, --count;
  while (count > 0) {
    if (stopped()) return false;
    msghdr mh{};
    mh.msg_iov = v;
    mh.msg_iovlen = static_cast<size_t>(count);
    ssize_t k = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      sent_ += static_cast<uint64_t>(k);
      size_t done = static_cast<size_t>(k);
      // Example: pieces of 100 and 50 bytes with k = 120 drop the first piece, leave done = 20,
      // and the second piece then starts 20 bytes in with 30 left.
      while (count > 0 && done >= v->iov_len) {
        done -= v->iov_len;
        ++v;
        --count;
      }
      if (count > 0) {
        v->iov_base = static_cast<uint8_t*>(v->iov_base) + done;
        v->iov_len -= done;
      }
      idle = 0;
      failed_once = false;
    } else if (k == 0) {
      log_msg("send() shutdown, exit\n");
      *stop_ = 1;
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The peer reads slowly: wait for room, a second at a time, and give
      // up on a peer that has gone or read nothing for too long.
      struct pollfd pfd = {fd_, POLLOUT, 0};
      int r = ::poll(&pfd, 1, 1000);
      // Both room to write and a poll error retry sendmsg, which reports the real state.
      if (r != 0) continue;
      // A zero-length send probes the socket: it fails once the connection has broken.
      if (::send(fd_, v->iov_base, 0, MSG_NOSIGNAL) < 0) {
        log_msg("Connetion closed\n");
        *stop_ = 1;
        return false;
      }
      // idle counts one-second timeouts in a row and is reset by any progress; at the default
      // limit of 301 the 302nd timeout gives up.
      if (++idle > idle_limit_) {
        log_msg("No activity on socket. Connection closed\n");
        *stop_ = 1;
        return false;
      }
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
