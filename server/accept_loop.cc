#include "server/accept_loop.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/platform/log.h"
#include "lib/users/user_store.h"
#include "server/answer_frame.h"
#include "server/client_session.h"
#include "server/server_signals.h"
#include "server/socket_io.h"

namespace dv::server {
namespace {

constexpr int kAcceptWaitMs = 5000;
// After accept fails for want of descriptors or memory: let them come back
// instead of spinning on a listener that stays readable.
constexpr int kResourcePauseMs = 100;
// While every client that waits for its login is younger than the grace: how
// often to look again (a login or a child's end is not signalled).
constexpr int kLoginPauseMs = 100;

void set_flag(int fd, int option) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one);
}

}  // namespace

ChildSlots::ChildSlots() {
  void* m = ::mmap(nullptr, kChildSlots, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m != MAP_FAILED) marks_ = static_cast<volatile uint8_t*>(m);
}

ChildSlots::~ChildSlots() {
  if (marks_ != nullptr) ::munmap(const_cast<uint8_t*>(marks_), kChildSlots);
}

int ChildSlots::take(double now) {
  for (int i = 0; i < kChildSlots; ++i) {
    if (taken_[i]) continue;
    taken_[i] = true;
    pids_[i] = 0;
    started_[i] = now;
    away_[i] = false;
    if (marks_ != nullptr) marks_[i] = 0;
    ++count_;
    return i;
  }
  return -1;
}

void ChildSlots::assign(int slot, pid_t pid) {
  if (slot >= 0 && slot < kChildSlots && taken_[slot]) pids_[slot] = pid;
}

void ChildSlots::free_index(int i) {
  taken_[i] = false;
  pids_[i] = 0;
  --count_;
}

void ChildSlots::release_slot(int slot) {
  if (slot >= 0 && slot < kChildSlots && taken_[slot]) free_index(slot);
}

volatile uint8_t* ChildSlots::mark(int slot) {
  if (marks_ == nullptr || slot < 0 || slot >= kChildSlots) return nullptr;
  return marks_ + slot;
}

bool ChildSlots::add(pid_t pid, double now) {
  int slot = take(now);
  if (slot < 0) return false;
  assign(slot, pid);
  return true;
}

bool ChildSlots::release(pid_t pid) {
  if (pid <= 0) return false;
  for (int i = 0; i < kChildSlots; ++i) {
    if (taken_[i] && pids_[i] == pid) {
      free_index(i);
      return true;
    }
  }
  return false;
}

int ChildSlots::waiting_for_login() const {
  if (marks_ == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < kChildSlots; ++i) n += taken_[i] && marks_[i] == 0;
  return n;
}

pid_t ChildSlots::longest_waiting(double latest) const {
  if (marks_ == nullptr) return 0;
  int best = -1;
  for (int i = 0; i < kChildSlots; ++i) {
    if (!taken_[i] || pids_[i] <= 0 || away_[i] || marks_[i] != 0 || started_[i] > latest) {
      continue;
    }
    if (best < 0 || started_[i] < started_[best]) best = i;
  }
  return best < 0 ? 0 : pids_[best];
}

void ChildSlots::sent_away(pid_t pid) {
  for (int i = 0; i < kChildSlots; ++i) {
    if (taken_[i] && pids_[i] == pid) away_[i] = true;
  }
}

void ChildSlots::reap() {
  for (int i = 0; i < kChildSlots; ++i) {
    if (!taken_[i] || pids_[i] == 0) continue;
    int status = 0;
    pid_t r = ::waitpid(pids_[i], &status, WNOHANG);
    if (r < 0 && errno == EINTR) r = ::waitpid(pids_[i], &status, WNOHANG);
    if (r == pids_[i] || (r < 0 && errno == ECHILD)) free_index(i);
  }
}

TurnedAway::~TurnedAway() {
  while (count_ > 0) close_index(count_ - 1);
}

void TurnedAway::close_index(int i) {
  ::close(fds_[i]);
  --count_;
  fds_[i] = fds_[count_];
  since_[i] = since_[count_];
}

void TurnedAway::add(int fd, double now) {
  ::send(fd, kBusyAnswer, sizeof kBusyAnswer - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  if (count_ == kTurnedAwayMax) close_index(0);
  fds_[count_] = fd;
  since_[count_] = now;
  ++count_;
}

void TurnedAway::tidy(double now) {
  for (int i = count_ - 1; i >= 0; --i) {
    // Whatever the client sent is read and dropped; its end (0) or an error
    // means the connection can be closed without losing the answer.
    char scrap[256];
    ssize_t n;
    while ((n = ::recv(fds_[i], scrap, sizeof scrap, MSG_DONTWAIT)) > 0) {
    }
    bool done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (done || now - since_[i] >= kTurnedAwayLingerSeconds) close_index(i);
  }
}

int login_wait_limit(int maxclients) { return maxclients / 2 > 1 ? maxclients / 2 : 1; }

int open_listener(ServerContext* ctx) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    dv::log_msg("socket error: %s", std::strerror(errno));
    return -1;
  }
  set_flag(fd, SO_REUSEADDR);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(ctx->settings.port));
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    dv::log_msg("bind error: %s", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    dv::log_msg("getsockname error: %s\n", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // Room for the clients the limit admits, so that a burst of them is not
  // left to the clients' SYN retries.
  if (::listen(fd, ctx->settings.maxclients) != 0) {
    dv::log_msg("listen: %s\n", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  ctx->listen_fd = fd;
  return 0;
}

int run_accept_loop(ServerContext* ctx) {
  ChildSlots slots;
  const int listen_fd = ctx->listen_fd;
  TurnedAway turned_away;
  while (!g_flags.stop) {
    g_flags.child_exited = 0;
    slots.reap();
    turned_away.tidy(monotonic_seconds());
    int r = wait_readable(listen_fd, turned_away.count() > 0 ? kFullPauseMs : kAcceptWaitMs);
    if (r <= 0) continue;
    slots.reap();
    if (slots.count() >= ctx->settings.maxclients ||
        slots.waiting_for_login() >= login_wait_limit(ctx->settings.maxclients)) {
      // No room for the waiting client: the one that has waited longest for
      // its login goes (its process closes the connection), else the
      // waiting client stays in the backlog until a child ends or logs in.
      const pid_t idle = slots.longest_waiting(monotonic_seconds() - kLoginGraceSeconds);
      if (idle > 0 && ::kill(idle, SIGTERM) == 0) {
        slots.sent_away(idle);
        dv::log_msg("Client without login closed for a new one (process %d)", static_cast<int>(idle));
      } else if (slots.count() >= ctx->settings.maxclients &&
                 slots.waiting_for_login() == 0) {
        // Every place is held by a client that is served: nobody will make
        // room soon, so the new client is told so rather than left waiting
        // in the backlog with nothing said.
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          turned_away.add(fd, monotonic_seconds());
          dv::log_msg("Client limit (%d) reached: client told busy", ctx->settings.maxclients);
        }
        continue;
      }
      if (!g_flags.child_exited) pause_ms(idle > 0 ? kFullPauseMs : kLoginPauseMs, &g_flags.stop);
      continue;
    }
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pause_ms(kResourcePauseMs, &g_flags.stop);
      }
      continue;
    }
    set_flag(fd, SO_KEEPALIVE);
    set_flag(fd, SO_REUSEADDR);
    SetAccessLevel(0);
    const int slot = slots.take(monotonic_seconds());
    ctx->login_mark = slots.mark(slot);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(listen_fd);
      std::exit(serve_client(*ctx, fd));
    }
    ctx->login_mark = nullptr;
    if (pid < 0) {
      dv::log_msg("fork error: %s", std::strerror(errno));
      drain_socket(fd);
      slots.release_slot(slot);
    } else {
      slots.assign(slot, pid);
    }
    ::close(fd);
  }
  drain_socket(listen_fd);
  ::close(listen_fd);
  return 0;
}

}  // namespace dv::server
