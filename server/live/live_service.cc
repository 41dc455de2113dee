#include "server/live/live_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/msg.h>
#include <sys/time.h>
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
#include "lib/platform/signals.h"
#include "lib/stateclient/state_client.h"
#include "server/answer_frame.h"
#include "server/live/live_session.h"

namespace dv::live {
namespace {

// While data waits for room in the socket, how long one pass waits for it.
// The hub's notices cannot be waited for beside a socket, so this bounds how
// late a notice is taken from the queue then.
constexpr int kPassMs = 3;
// With nothing to send the service sleeps in the queue's receive; the
// socket's SIGIO wakes it for client bytes, and this timer for the check
// that the peer is still there (and for a SIGIO that came just before the
// receive began).
constexpr long kTickUs = 50 * 1000;
constexpr double kProbeSeconds = 0.05;
// Not registered with statekeeper (not running, stopped, dropped us): how
// often to try again; registered: how often to look whether statekeeper was
// replaced without telling (its queue is another).
constexpr double kRegisterSeconds = 2.0;
// How long to wait for statekeeper's answer to a registration.
constexpr int kAnswerMs = 500;

SigFlag g_wake = 0;

double monotonic_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// SIGIO from the client socket and a periodic SIGALRM, both raising g_wake,
// while the service runs.
class WakeSignals {
 public:
  explicit WakeSignals(int fd) : fd_(fd) {
    on_signal(SIGIO, &g_wake);
    on_signal(SIGALRM, &g_wake);
    fcntl(fd_, F_SETOWN, getpid());
    flags_ = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags_ | O_ASYNC);
    itimerval t{{0, kTickUs}, {0, kTickUs}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~WakeSignals() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    fcntl(fd_, F_SETFL, flags_);
    default_signal(SIGALRM);
    default_signal(SIGIO);
  }
  WakeSignals(const WakeSignals&) = delete;
  WakeSignals& operator=(const WakeSignals&) = delete;

 private:
  int fd_;
  int flags_ = 0;
};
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
  // Registers with statekeeper as a viewer's live server. False when it has
  // no room (the client is then refused); a missing statekeeper is tried
  // again later (register_due).
  bool register_state(bool first);
  // Registers again when due; false when refused.
  bool register_due();
  // The system has no room for this client (who says so: "memhub",
  // "statekeeper"): the busy answer when nothing of the stream went out yet,
  // one log line, and the service ends.
  void refuse(const char* who);
  // Takes every message waiting on the own queue; notices update the
  // tracker at once and are handled by handle_pending.
  // One message from the own queue into pending_: 1, 0 (none, or
  // interrupted) or -1.
  int take(int flags, StopFlags stop);
  bool drain();
  bool handle_pending();
  // Nothing to send: sleeps until a message arrives, the client sends
  // something, or the pass timer ticks.
  bool wait_idle();
  bool probe_peer();
  // The main loop, until the connection is over.
  void serve();
  bool read_commands();
  void finish();

  int fd_;
  const LiveParams& p_;
  LiveSession session_;
  HubClient hub_;
  ArenaTracker tracker_;
  int state_qid_ = -1;
  bool registered_ = false;
  double next_register_ = 0;
  bool ending_ = false;
  bool refused_ = false;
  std::deque<Pending> pending_;
  CommandBuffer commands_;
  double last_probe_ = 0;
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
  if (!register_state(true)) {
    refuse("statekeeper");
    return false;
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
  rc = hub_connect_as(&hub_, HUB_CLASS_VIEWER, nullptr, kAnswerMs);
  if (rc == HUB_REFUSED) {
    refuse("memhub");
    return false;
  }
  if (rc != HUB_OK) {
    log_request_failure(hub_, rc, SHM_MSG_TYPE_CONNECT);
    return false;
  }
  return true;
}

bool Service::register_state(bool first) {
  registered_ = false;
  next_register_ = monotonic_s() + kRegisterSeconds;
  state_qid_ = state_open();
  if (state_qid_ < 0) {
    if (first) log_msg("Can't get_state_id");
    return true;
  }
  int r = state_register_as(state_qid_, STATE_CLASS_ONLINE, hub_.reply_qid, false, kAnswerMs,
                            hub_.stop);
  if (r < 0) {
    if (first) log_msg("Can't connect to statekeeper");
    return true;
  }
  if (r != STATE_ADMITTED) return false;
  registered_ = true;
  return true;
}

bool Service::register_due() {
  if (monotonic_s() < next_register_) return true;
  if (registered_) {
    // A statekeeper killed and started again has another queue and knows
    // nothing of us.
    next_register_ = monotonic_s() + kRegisterSeconds;
    if (state_open() == state_qid_) return true;
  }
  if (register_state(false)) return true;
  refuse("statekeeper");
  return false;
}

void Service::refuse(const char* who) {
  refused_ = true;
  ending_ = true;
  if (session_.stats().bytes_sent == 0 && !session_.has_queued()) {
    // Sent instead of the stream, so a client tells it by its first byte
    // ('L', where the digest begins with 0xB5).
    ::send(fd_, server::kBusyAnswer, sizeof server::kBusyAnswer - 1, MSG_NOSIGNAL);
    log_msg("No room at %s for another viewer: client told busy\n", who);
  } else {
    log_msg("No room at %s for this viewer any more: connection closed\n", who);
  }
}

int Service::take(int flags, StopFlags stop) {
  Pending e;
  MixedWire raw{};
  size_t size = 0;
  StateRecvResult r = state_recv(hub_.reply_qid, &e.state, &raw, &size, flags, stop);
  if (r == STATE_RECV_NONE) return 0;
  if (r == STATE_RECV_ERROR) return errno == EINTR ? 0 : -1;
  if (r == STATE_RECV_STATE) {
    e.is_state = true;
  } else if (size == HUB_BODY_SIZE) {
    hub_decode_body(raw.mtype, raw.body, &e.notice);
    e.stamp = arena_observe(&tracker_, e.notice);
  } else {
    return 1;  // neither a state nor a notice: nothing to do
  }
  pending_.push_back(e);
  return 1;
}

bool Service::drain() {
  for (;;) {
    int r = take(IPC_NOWAIT, hub_.stop);
    if (r <= 0) return r == 0;
  }
}

bool Service::handle_pending() {
  while (!pending_.empty() && !stopped()) {
    Pending e = pending_.front();
    pending_.pop_front();
    if (e.is_state) {
      const StateMessage& m = e.state;
      if (state_is_dropped(m)) {
        // Our queue ran full and statekeeper let us go: register anew.
        log_msg("Dropped by statekeeper, registering again\n");
        next_register_ = 0;
        registered_ = false;
        if (!register_due()) return false;
      } else if (m.type == STATE_MSG_REGISTER_ANSWER) {
        // A late answer (the wait for it had ended): a refusal still counts.
        if (m.value != STATE_ADMITTED && m.kind == STATE_CLASS_ONLINE) {
          registered_ = false;
          refuse("statekeeper");
          return false;
        }
      } else if (m.type == STATE_MSG_UNREGISTER && m.reply_id == state_qid_) {
        // statekeeper stops; the stream goes on as it was, and we register
        // again once it is back.
        registered_ = false;
        state_qid_ = -1;
        next_register_ = monotonic_s() + kRegisterSeconds;
      } else {
        session_.on_state(m.state, m.value);
      }
    } else if (hub_is_connect_answer(e.notice)) {
      // A late answer to our connect: a refusal still counts.
      if (e.notice.size != HUB_ADMITTED) {
        refuse("memhub");
        return false;
      }
    } else if (hub_is_dropped_notice(e.notice)) {
      int32_t offset = 0, size = 0;
      int rc = hub_reconnect(&hub_, &offset, &size);
      if (rc == HUB_REFUSED) {
        refuse("memhub");
        return false;
      }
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

bool Service::probe_peer() {
  if (::send(fd_, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EINTR) {
    log_msg("Connetion closed");
    return false;
  }
  return true;
}

bool Service::wait_idle() {
  g_wake = 0;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, 0) > 0) return read_commands();
  double now = monotonic_s();
  if (now - last_probe_ >= kProbeSeconds) {
    last_probe_ = now;
    if (!probe_peer()) return false;
  }
  // SIGIO (client bytes, a closed peer) and the timer raise g_wake, which
  // also keeps the wait from beginning when it came just before.
  return take(0, StopFlags{&g_wake, p_.stop}) >= 0;
}

int Service::run() {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (p_.private_filter) apply_private_filter(p_.config_path, &session_);
  if (!connect_hub()) {
    finish();
    return refused_ ? 0 : -1;
  }
  serve();
  finish();
  return 0;
}

void Service::serve() {
  WakeSignals wake(fd_);
  while (!stopped()) {
    if (!drain() || !handle_pending() || !register_due()) break;
    if (session_.flush() == LiveSession::Flush::kFailed) {
      log_msg("Connetion closed");
      break;
    }
    if (!session_.has_queued()) {
      if (!wait_idle()) break;
      continue;
    }
    // The socket is full: wait for room or client bytes, a short while only,
    // as notices keep coming meanwhile.
    pollfd pfd{fd_, POLLIN | POLLOUT, 0};
    int r = ::poll(&pfd, 1, kPassMs);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) && !read_commands()) break;
  }
}

}  // namespace

int live_service(int client_fd, const LiveParams& p) {
  Service s(client_fd, p);
  return s.run();
}

}  // namespace dv::live
