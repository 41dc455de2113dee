#include "server/live/live_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "lib/hubclient/arena_tracker.h"
#include "lib/hubclient/hub_client.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/log.h"
#include "lib/stateclient/state_client.h"
#include "server/live/live_session.h"

namespace dv::live {
namespace {

// How long one pass waits for the client or the socket. The hub's notices
// cannot be waited for beside a socket, so this bounds how late a frame may
// be taken from the queue.
constexpr int kPassMs = 3;
// How far beyond the last notice the producers may already be writing: a
// grant of the largest request for each of several producers at once.
constexpr int32_t kArenaAhead = 8 * HUB_VIDEO_REQUEST;

struct Pending {
  bool is_state = false;
  StateMessage state;
  HubMessage notice{};
  uint64_t stamp = kArenaNoStamp;
};

// Streams 0..15 whose section says private, and the streams they name as
// their representation (drep), are not for a client below access level 3.
void apply_private_filter(const char* config_path, LiveSession* s) {
  if (config_path == nullptr) return;
  ConfigHandle* h = ConfigOpen(config_path, 0);
  if (h == nullptr) return;
  for (int n = 0; n <= 15; ++n) {
    char section[16];
    std::snprintf(section, sizeof section, "stream_%d", n);
    int32_t priv = 0;
    if (ConfigGetInt(h, &priv, section, "private") != 0 || priv == 0) continue;
    s->forbid(n);
    int32_t drep = -1;
    if (ConfigGetInt(h, &drep, section, "drep") == 0 && drep >= 0 && drep <= 255) s->forbid(drep);
  }
  ConfigClose(h);
}

void log_request_failure(const HubClient& hub, int rc, uint32_t type) {
  if (rc == HUB_ATTACH_FAILED) {
    log_msg("shmat error:%s\n", std::strerror(errno));
  } else {
    log_msg("servid: %d type: %ld desc: \"%s\"\n", hub.hub_qid, static_cast<long>(type),
            std::strerror(errno));
  }
}

class Service {
 public:
  Service(int fd, const LiveParams& p) : fd_(fd), p_(p), session_(fd, p.only_index) {}
  int run();

 private:
  bool stopped() const { return ending_ || (p_.stop != nullptr && *p_.stop); }
  bool connect_hub();
  // Takes every message waiting on the own queue; notices update the
  // tracker at once and are handled by handle_pending.
  bool drain();
  bool handle_pending();
  bool read_commands();
  void finish();

  int fd_;
  const LiveParams& p_;
  LiveSession session_;
  HubClient hub_;
  ArenaTracker tracker_;
  int state_qid_ = -1;
  bool registered_ = false;
  bool ending_ = false;
  std::deque<Pending> pending_;
  CommandBuffer commands_;
};

bool Service::connect_hub() {
  hub_.stop = StopFlags{p_.stop, p_.hangup};
  if (hub_open(&hub_) != 0) {
    log_msg("no server: %s\n", std::strerror(errno));
    return false;
  }
  if (hub_create_reply_queue(&hub_, p_.program_name) < 0) {
    log_msg("fail: \"%s\"", std::strerror(errno));
    return false;
  }
  state_qid_ = state_open();
  if (state_qid_ < 0) {
    log_msg("Can't get_state_id");
  } else if (state_register(state_qid_, STATE_CLASS_ONLINE, hub_.reply_qid, hub_.stop) != 0) {
    log_msg("Can't connect to statekeeper");
  } else {
    registered_ = true;
  }
  int rc = hub_request_shm(&hub_, true);
  if (rc != HUB_OK) {
    log_request_failure(hub_, rc, SHM_MSG_TYPE_REQ_SHM);
    return false;
  }
  int32_t offset = 0, size = 0;
  rc = hub_request_config(&hub_, &offset, &size);
  if (rc != HUB_OK) {
    log_request_failure(hub_, rc, SHM_MSG_TYPE_REQ_CONFIG);
    return false;
  }
  arena_tracker_init(&tracker_, hub_.shm_size, kArenaAhead);
  session_.set_segment(hub_.base, hub_.shm_size, &tracker_);
  session_.set_digest(offset, size);
  session_.set_refresh([this] { drain(); });
  if (hub_connect(&hub_) != HUB_OK) {
    log_request_failure(hub_, HUB_SEND_FAILED, SHM_MSG_TYPE_CONNECT);
    return false;
  }
  return true;
}

bool Service::drain() {
  for (;;) {
    Pending e;
    MixedWire raw{};
    size_t size = 0;
    StateRecvResult r = state_recv(hub_.reply_qid, &e.state, &raw, &size, IPC_NOWAIT, hub_.stop);
    if (r == STATE_RECV_NONE) return true;
    if (r == STATE_RECV_ERROR) return errno == EINTR;
    if (r == STATE_RECV_STATE) {
      e.is_state = true;
    } else if (size == HUB_BODY_SIZE) {
      hub_decode_body(raw.mtype, raw.body, &e.notice);
      e.stamp = arena_observe(&tracker_, e.notice);
    } else {
      continue;
    }
    pending_.push_back(e);
  }
}

bool Service::handle_pending() {
  while (!pending_.empty() && !stopped()) {
    Pending e = pending_.front();
    pending_.pop_front();
    if (e.is_state) {
      session_.on_state(e.state.state, e.state.value);
    } else if (hub_is_dropped_notice(e.notice)) {
      int32_t offset = 0, size = 0;
      int rc = hub_reconnect(&hub_, &offset, &size);
      if (rc != HUB_OK) {
        if (!stopped()) log_request_failure(hub_, rc, SHM_MSG_TYPE_CONNECT);
        return false;
      }
      session_.set_segment(hub_.base, hub_.shm_size, &tracker_);
      if (!session_.on_rejoined(offset, size)) return false;
    } else if (!session_.on_notice(e.notice, e.stamp)) {
      return false;
    }
  }
  return true;
}

bool Service::read_commands() {
  uint8_t buf[256];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    log_msg("Can't receive cmd.");
    return false;
  }
  for (ssize_t i = 0; i < n; ++i) session_.on_command(commands_.feed(buf[i]));
  return true;
}

void Service::finish() {
  if (registered_) state_unregister(state_qid_, hub_.reply_qid);
  log_msg("Disconnecting from IPC server: my: %d\n", hub_.reply_qid);
  if (hub_.reply_qid >= 0 && hub_.hub_qid >= 0) hub_disconnect(&hub_, true);
  usleep(80 * 1000);
  log_msg("IPC disconnected\n");
  hub_close(&hub_);
}

int Service::run() {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (p_.private_filter) apply_private_filter(p_.config_path, &session_);
  if (!connect_hub()) {
    finish();
    return -1;
  }
  while (!stopped()) {
    if (!drain() || !handle_pending()) break;
    if (session_.flush() == LiveSession::Flush::kFailed) {
      log_msg("Connetion closed");
      break;
    }
    pollfd pfd{fd_, static_cast<short>(POLLIN | (session_.has_queued() ? POLLOUT : 0)), 0};
    int r = ::poll(&pfd, 1, kPassMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      // Nothing from the client: make sure it is still there.
      if (!session_.has_queued() && ::send(fd_, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
          errno != EAGAIN && errno != EINTR) {
        log_msg("Connetion closed");
        break;
      }
      continue;
    }
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) && !read_commands()) break;
  }
  finish();
  return 0;
}

}  // namespace

int live_service(int client_fd, const LiveParams& p) {
  Service s(client_fd, p);
  return s.run();
}

}  // namespace dv::live
