#include "server/accept_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/platform/log.h"
#include "lib/users/user_store.h"
#include "server/client_session.h"
#include "server/server_signals.h"
#include "server/socket_io.h"

namespace dv::server {
namespace {

constexpr int kAcceptWaitMs = 5000;
// After accept fails for want of descriptors or memory: let them come back
// instead of spinning on a listener that stays readable.
constexpr int kResourcePauseMs = 100;

void set_flag(int fd, int option) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one);
}

}  // namespace

bool ChildSlots::add(pid_t pid) {
  for (pid_t& slot : pids_) {
    if (slot == 0) {
      slot = pid;
      ++count_;
      return true;
    }
  }
  return false;
}

bool ChildSlots::release(pid_t pid) {
  if (pid <= 0) return false;
  for (pid_t& slot : pids_) {
    if (slot == pid) {
      slot = 0;
      --count_;
      return true;
    }
  }
  return false;
}

void ChildSlots::reap() {
  for (pid_t& slot : pids_) {
    if (slot == 0) continue;
    int status = 0;
    pid_t r = ::waitpid(slot, &status, WNOHANG);
    if (r < 0 && errno == EINTR) r = ::waitpid(slot, &status, WNOHANG);
    if (r == slot || (r < 0 && errno == ECHILD)) {
      slot = 0;
      --count_;
    }
  }
}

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
  while (!g_flags.stop) {
    g_flags.child_exited = 0;
    slots.reap();
    int r = wait_readable(listen_fd, kAcceptWaitMs);
    if (r <= 0) continue;
    slots.reap();
    if (slots.count() >= ctx->settings.maxclients) {
      // The waiting client stays in the backlog until a child ends.
      if (!g_flags.child_exited) pause_ms(kFullPauseMs, &g_flags.stop);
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
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(listen_fd);
      std::exit(serve_client(*ctx, fd));
    }
    if (pid < 0) {
      dv::log_msg("fork error: %s", std::strerror(errno));
      drain_socket(fd);
    } else {
      slots.add(pid);
    }
    ::close(fd);
  }
  drain_socket(listen_fd);
  ::close(listen_fd);
  return 0;
}

}  // namespace dv::server
