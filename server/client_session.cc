#include "server/client_session.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/log.h"
#include "lib/users/user_store.h"
#include "server/answer_frame.h"
#include "server/login_dialog.h"
#include "server/role_services.h"
#include "server/server_signals.h"
#include "server/socket_io.h"

namespace dv::server {
namespace {

// Longest single wait, so that a vanished peer is noticed by the probe.
constexpr int kWaitSliceMs = 5000;
constexpr int kFailedCheckPauseMs = 3000;

enum class Wait { kReadable, kEnd, kTimeout };

// Waits for the next bytes of the client until the deadline: readable, the
// connection is over (stop, error, dead peer) or the deadline passed.
Wait wait_for_client(int fd, double deadline) {
  for (;;) {
    if (g_flags.stop) return Wait::kEnd;
    const double left = deadline - monotonic_seconds();
    if (left <= 0) return Wait::kTimeout;
    int ms = static_cast<int>(left * 1000.0) + 1;
    if (ms > kWaitSliceMs) ms = kWaitSliceMs;
    int r = wait_readable(fd, ms);
    if (r > 0) return Wait::kReadable;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::kEnd;
    }
    if (!peer_alive(fd)) return Wait::kEnd;
  }
}

bool recv_failed_for_good(ssize_t n) {
  return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The all-in-one role byte, or -1 when the connection ended without one.
int read_role_byte(int fd, double deadline) {
  for (;;) {
    Wait w = wait_for_client(fd, deadline);
    if (w == Wait::kTimeout) {
      dv::log_msg("Authentication timeout");
      return -1;
    }
    if (w == Wait::kEnd) return -1;
    unsigned char byte = 0;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 1) return byte;
    if (recv_failed_for_good(n)) return -1;
  }
}

// Reads up to and including the next line feed, never past it: the bytes
// after a granted login belong to the service. False when the connection
// ended first.
bool read_line(int fd, double deadline, LineReader* reader) {
  char buf[LineReader::kCapacity];
  for (;;) {
    Wait w = wait_for_client(fd, deadline);
    if (w == Wait::kTimeout) {
      dv::log_msg("Authorization timeout");
      return false;
    }
    if (w == Wait::kEnd) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) {
      if (recv_failed_for_good(n)) return false;
      continue;
    }
    const void* lf = std::memchr(buf, '\n', static_cast<size_t>(n));
    const size_t want =
        lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - buf) + 1 : n;
    n = ::recv(fd, buf, want, 0);
    if (n <= 0) {
      if (recv_failed_for_good(n)) return false;
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (reader->push(buf[i])) return true;
    }
  }
}

int check_with_user_store(const char* user, const char* password, int* level, void*) {
  SetAccessLevel(0);
  if (CheckAccessLevel(user, password) != 0) return -1;
  *level = GetAccessLevel();
  return 0;
}

// The login exchange; true when the level suffices for the role.
bool log_in(int fd, Role role, double deadline) {
  LoginDialog dialog(required_level(role), check_with_user_store, nullptr);
  LineReader reader;
  while (!dialog.granted()) {
    if (dialog.gave_up() || g_flags.stop) return false;
    if (!read_line(fd, deadline, &reader)) return false;
    LoginStep step = dialog.on_line(reader.line());
    if (step.kind == LoginStep::kNothing) continue;
    if (step.failed_check) pause_ms(kFailedCheckPauseMs, &g_flags.stop);
    const bool granted = step.kind == LoginStep::kGranted;
    if (send_login_answer(fd, granted, &g_flags.stop) <= 0) return false;
    if (!step.user.empty()) {
      if (granted) {
        dv::log_msg("User '%s' authenticated.", step.user.c_str());
      } else {
        dv::log_msg("User '%s' wasn't granted access.", step.user.c_str());
      }
    }
  }
  SetAccessLevel(dialog.level());
  return true;
}

bool has_argument(const ServerContext& ctx, const char* arg) {
  for (int i = 1; i < ctx.argc; ++i) {
    if (ctx.argv[i] != nullptr && std::strcmp(ctx.argv[i], arg) == 0) return true;
  }
  return false;
}

void run_service(int fd, const ServerContext& ctx, Role role) {
  ServiceContext c;
  c.config_path = ctx.config_path;
  c.program_name = ctx.program_name;
  c.role = role;
  c.access_level = GetAccessLevel();
  c.private_filter = c.access_level < 3;
  c.only_index = role == kRoleOnlineIndex || has_argument(ctx, "--only_idx");
  c.argc = ctx.argc;
  c.argv = ctx.argv;
  c.stop = &g_flags.stop;
  c.hangup = &g_flags.hangup;
  switch (role) {
    case kRoleOnline:
    case kRoleOnlineIndex:
      run_live_service(fd, c);
      break;
    case kRoleArchive:
    case kRoleEvents:
      run_archive_service(fd, c);
      break;
    case kRoleSetup:
      run_setup_service(fd, c);
      break;
    case kRoleJpegStream:
      run_jpeg_stream_service(fd, c);
      break;
    default:
      break;
  }
}

}  // namespace

int serve_client(const ServerContext& ctx, int fd) {
  install_client_signals();
  dv::log_open(ctx.log_ident, LOG_PID | LOG_ODELAY);
  SetAccessLevel(0);
  const double deadline = monotonic_seconds() + kLoginSeconds;

  Role role = ctx.role->role;
  bool go_on = true;
  if (is_all_in_one(role)) {
    const int byte = read_role_byte(fd, deadline);
    const RoleInfo* chosen = byte < 0 ? nullptr : role_by_client_byte(byte);
    if (byte < 0) {
      go_on = false;
    } else if (chosen == nullptr) {
      dv::log_msg("No program with number %d", byte);
      go_on = false;
    } else {
      dv::log_msg("%s", client_byte_line(byte));
      read_server_settings(ctx.config_path, chosen->name, chosen->default_port);
      role = chosen->role;
    }
  }
  if (go_on && log_in(fd, role, deadline) && !g_flags.stop &&
      level_admits(role, GetAccessLevel())) {
    // Served from now on: the listening process no longer counts this client
    // among those that wait for a login (and never sends it away).
    if (ctx.login_mark != nullptr) *ctx.login_mark = 1;
    run_service(fd, ctx, role);
  }

  // Ending: no longer a client that waits for its login either.
  if (ctx.login_mark != nullptr) *ctx.login_mark = 1;
  drain_socket(fd);
  ::close(fd);
  dv::log_close();
  return 0;
}

}  // namespace dv::server
