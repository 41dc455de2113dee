// The buffered blocking sender of the archive replies: bytes are gathered in
// a 4096-byte buffer and written to a socket that may be slow to read. A peer
// that reads nothing for 302 seconds, or that has gone, sets the stop flag.
#pragma once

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

  // Adds n bytes, writing the buffer out whenever it fills. Returns true at
  // once when the stop flag is set or n is 0, as the callers expect; false
  // when a write failed.
  bool add(const void* p, size_t n);
  // Writes out what is buffered. true on success.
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
  int fd_;
  volatile std::sig_atomic_t own_stop_ = 0;
  volatile std::sig_atomic_t* stop_;
  uint8_t buf_[kBufferSize];
  size_t fill_ = 0;
  int idle_limit_ = kMaxIdleSeconds;
  uint64_t sent_ = 0;
};

}  // namespace dv
