// Socket helpers of the server: waiting with a bound, sending everything,
// probing a silent peer and draining a socket before it is closed.
#pragma once

#include <csignal>
#include <cstddef>

namespace dv::server {

// Waits up to timeout_ms for fd to become readable: 1 readable (or the peer
// closed), 0 timed out, -1 on error (errno; EINTR when a signal came).
int wait_readable(int fd, int timeout_ms);

// Sends all n bytes, going on after interruptions and short writes (never
// raising SIGPIPE). Returns n (> 0) when everything went out, 0 when a send
// made no progress, -1 on an error or when *stop is raised.
long send_all(int fd, const void* data, size_t n, volatile std::sig_atomic_t* stop);

// A zero-length send: false when the connection is known to be broken.
bool peer_alive(int fd);

// Shuts both directions down, then reads and discards what the peer still
// sends (waits of up to 2 s, 100 bytes at a time) until it goes quiet or
// closes, so that closing does not reset the connection under unread data. A
// peer that keeps sending is given 2 s in all, never more.
void drain_socket(int fd);

// The same with the shutdown left out (the caller has done it or must not).
void drain_only(int fd);

// Seconds on a clock that never jumps.
double monotonic_seconds();

// Sleeps up to ms, ending early when *stop is raised or a signal arrives.
void pause_ms(int ms, volatile std::sig_atomic_t* stop);

}  // namespace dv::server
