// The buffered blocking sender of the archive replies: bytes are gathered and
// written to a socket that may be slow to read. A peer that reads nothing for
// 302 seconds, or that has gone, sets the stop flag.
//
// Small pieces are copied into a staging area; bytes that stay put until the
// next sync (a mapped archive file) are only referred to. Everything gathered
// goes out with one vectored write, so a GOP of many frames costs a few system
// calls rather than one per frame; the bytes on the wire are the same.
#pragma once

#include <sys/uio.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace dv {

class SocketSender {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr int kMaxIdleSeconds = 301;

  // stop: the connection's stop flag (set here when the peer is gone or
  // idle too long); nullptr uses a flag of the sender's own.
  SocketSender(int fd, volatile std::sig_atomic_t* stop);

  // Adds n bytes (copied, or written at once when n >= kBufferSize), writing
  // out what is gathered whenever the staging area fills. Returns true at
  // once when the stop flag is set or n is 0, as the callers expect; false
  // when a write failed.
  bool add(const void* p, size_t n);
  // As add, for bytes that stay valid and unchanged until the next sync():
  // larger pieces are referred to, not copied.
  bool add_stable(const void* p, size_t n);
  // Writes out what is gathered. true on success.
  bool sync();
  // Writes n bytes, waiting for the socket as long as the peer is alive.
  // true on success.
  bool send_blocking(const void* p, size_t n);

  bool stopped() const { return *stop_ != 0; }
  // Waits of one second without progress before the peer counts as idle
  // (tests shorten it).
  void set_idle_limit(int seconds) { idle_limit_ = seconds; }
  uint64_t bytes_sent() const { return sent_; }

 private:
  static constexpr size_t kStageSize = 64 * 1024;
  static constexpr size_t kStableMin = 512;  // smaller pieces are copied
  static constexpr int kMaxPieces = 256;
  static constexpr size_t kFlushBytes = 1 << 20;

  bool copy(const void* p, size_t n);
  bool send_pieces(iovec* v, int count);

  int fd_;
  volatile std::sig_atomic_t own_stop_ = 0;
  volatile std::sig_atomic_t* stop_;
  uint8_t stage_[kStageSize];
  size_t stage_fill_ = 0;
  iovec pieces_[kMaxPieces];
  int piece_count_ = 0;
  size_t pending_ = 0;
  int idle_limit_ = kMaxIdleSeconds;
  uint64_t sent_ = 0;
};

}  // namespace dv
