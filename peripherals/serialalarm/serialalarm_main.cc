// serialalarm: the alarm board on a serial port. Its four inputs go to
// statekeeper as states 6..9 and, as alarm texts, through msgsend into the
// recorded text streams; its outputs show which cameras record because of an
// event and the general event, as statekeeper reports them.
//
// One loop: take statekeeper's messages without waiting, poll the board,
// wait a little for its answer. A poll that gets no answer is sent again
// after a short time, and an answer split over two reads is put together,
// so a lost or damaged reply never stops the polling. A port that goes away
// (a USB adapter pulled) is opened again once it is back.
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/hubclient/hub_client.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/exec.h"
#include "lib/platform/help.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "lib/stateclient/state_client.h"
#include "peripherals/serial_port.h"
#include "peripherals/serialalarm/board_protocol.h"

namespace {

constexpr const char* kConfig = "/etc/streams.ini";
constexpr const char* kSection = "rsconfig";
constexpr int kBaud = 2400;
constexpr int kAlarmStream = 255;
// The board needs this long to answer a packet at 2400 baud.
constexpr long kPauseNs = 125L * 1000 * 1000;
// A poll without an answer within this time is sent again.
constexpr int64_t kPollRetryMs = 500;
// How often a port that went away is looked for again.
constexpr int64_t kReopenMs = 1000;

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

void install_signals() {
  for (int sig : {SIGQUIT, SIGTERM, SIGSEGV, SIGINT, SIGHUP}) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // A real fault must not return into the faulting instruction for ever:
    // the first SIGSEGV stops the loop, a second one ends the process.
    sa.sa_flags = sig == SIGSEGV ? SA_RESETHAND : 0;
    sigaction(sig, &sa, nullptr);
  }
}

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pause_for_board() {
  struct timespec t = {0, kPauseNs};
  while (nanosleep(&t, &t) != 0 && errno == EINTR && !g_stop) {
  }
}

struct Settings {
  std::string name[4];
  int lock[4] = {1, 1, 1, 1};
  int common[4] = {0, 0, 0, 0};
  int rec[4] = {1, 1, 1, 1};
  int drep = 254;
  int write_evt = 1;
  int on_common_event = 0;
  std::string device = "/dev/ttyS2";
  std::string message_lock_on;
  std::string message_lock_off;
};

void get_int(ConfigHandle* h, const std::string& key, int* value) {
  int32_t v = 0;
  if (ConfigGetInt(h, &v, kSection, key.c_str()) == CONFIG_OK) *value = v;
}

void get_text(ConfigHandle* h, const std::string& key, std::string* value) {
  char buf[256];
  if (ConfigGetStr(h, buf, kSection, key.c_str(), sizeof buf) == CONFIG_OK) *value = buf;
}

bool read_settings(Settings* s) {
  ConfigHandle* h = ConfigOpen(kConfig, 0);
  if (h == nullptr) return false;
  for (int n = 0; n < dv::kBoardInputs; ++n) {
    std::string i = std::to_string(n);
    get_text(h, "name" + i, &s->name[n]);
    get_int(h, "lock" + i, &s->lock[n]);
    get_int(h, "common" + i, &s->common[n]);
    get_int(h, "rec" + i, &s->rec[n]);
  }
  get_int(h, "drep", &s->drep);
  if (s->drep < 0 || s->drep > 255) s->drep = 254;
  get_int(h, "write_evt", &s->write_evt);
  get_int(h, "on_common_event", &s->on_common_event);
  get_text(h, "device", &s->device);
  if (s->device.empty()) s->device = "/dev/ttyS2";
  get_text(h, "message_lock_on", &s->message_lock_on);
  get_text(h, "message_lock_off", &s->message_lock_off);
  ConfigClose(h);
  return true;
}

class AlarmBoard {
 public:
  explicit AlarmBoard(const Settings& s) : s_(s), path_(dv::sys_path(s.device)) {}

  // Opens the port in raw mode. false with errno.
  bool open_port();
  void close_port();
  bool is_open() const { return fd_ >= 0; }

  // [0, 0, 0], then the probes at 15 and 255. With initial set, the inputs
  // are taken from the answer.
  void start(bool initial);

  void send(uint8_t data);
  void send_outputs() { send(dv::board_output_bits(camera_, general_)); }
  void poll();

  // Waits up to 125 ms for the board and returns the status bytes received.
  // false when the port failed (it is closed then).
  bool receive(std::vector<uint8_t>* statuses);

  bool active[4] = {false, false, false, false};
  bool camera_[4] = {false, false, false, false};
  bool general_ = false;

 private:
  bool probe(uint8_t address, uint8_t* reply_address, uint8_t* data);
  size_t read_some(uint8_t* buf, size_t n);

  const Settings& s_;
  const std::string path_;
  int fd_ = -1;
  dv::SerialLine line_;
  uint8_t address_ = 0;
  dv::BoardReceiver receiver_;
};

bool AlarmBoard::open_port() {
  fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // A port that is no terminal (a plain file in a test root) is used as it is.
  if (isatty(fd_)) line_.raw(fd_, kBaud);
  return true;
}

void AlarmBoard::close_port() {
  if (fd_ < 0) return;
  line_.restore();
  close(fd_);
  fd_ = -1;
}

void AlarmBoard::send(uint8_t data) {
  if (fd_ < 0) return;
  dv::BoardPacket p = dv::board_packet(address_, data);
  // Three bytes fit any terminal's buffer; a board that reads nothing loses
  // them, as it would on the wire.
  ssize_t w;
  do {
    w = write(fd_, p.bytes, sizeof p.bytes);
  } while (w < 0 && errno == EINTR && !g_stop);
}

void AlarmBoard::poll() {
  send(dv::kBoardPoll);
  pause_for_board();
}

size_t AlarmBoard::read_some(uint8_t* buf, size_t n) {
  ssize_t r = fd_ < 0 ? -1 : read(fd_, buf, n);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

bool AlarmBoard::probe(uint8_t address, uint8_t* reply_address, uint8_t* data) {
  address_ = address;
  send(dv::kBoardProbe);
  pause_for_board();
  uint8_t buf[8];
  size_t n = read_some(buf, sizeof buf);
  return dv::board_find_probe_reply(buf, n, reply_address, data);
}

void AlarmBoard::start(bool initial) {
  address_ = 0;
  send(0);
  uint8_t found_address = 0, reply_address = 0, data = 0;
  bool answered = false;
  for (uint8_t a : {uint8_t{15}, uint8_t{255}}) {
    uint8_t ra = 0, d = 0;
    if (probe(a, &ra, &d)) {
      found_address = a;
      reply_address = ra;
      data = d;
      answered = true;
    }
  }
  // Without an answer both addresses stay 0.
  address_ = found_address;
  receiver_.set_reply_address(answered ? reply_address : 0);
  receiver_.clear();
  if (answered && initial) {
    for (int n = 0; n < dv::kBoardInputs; ++n) {
      active[n] = dv::board_input_active(data, n, s_.lock[n]);
    }
  }
  send(dv::kBoardPoll);
  pause_for_board();
  // That answer is not looked at: the loop polls again at once.
  uint8_t buf[8];
  read_some(buf, sizeof buf);
}

bool AlarmBoard::receive(std::vector<uint8_t>* statuses) {
  statuses->clear();
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd_, &set);
  struct timeval tv = {0, kPauseNs / 1000};
  int r = select(fd_ + 1, &set, nullptr, nullptr, &tv);
  if (r <= 0) return true;  // nothing, or a signal: the loop looks at its flags
  uint8_t buf[8];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;  // a hung-up terminal: the port has gone
  uint8_t found[8];
  size_t k = receiver_.feed(buf, static_cast<size_t>(n), found, sizeof found);
  statuses->assign(found, found + k);
  return true;
}

class SerialAlarm {
 public:
  SerialAlarm(const Settings& s, AlarmBoard* board) : s_(s), board_(board) {}

  int state_qid = -1;
  int own_qid = -1;

  void report(int n, bool active) {
    uint8_t common = s_.common[n] ? 1 : 0;
    uint8_t hold = (s_.common[n] && !s_.rec[n]) ? 1 : 0;
    state_report(state_qid, STATE_KIND_RSEVENT, own_qid, STATE_SERIAL_INPUT_0 + n, active ? 1 : 0,
                 common, hold, dv::StopFlags{&g_stop, nullptr});
  }

  void post_text(int stream, const std::string& text) {
    // An argument list, no shell: names and texts are data.
    dv::run_argv({"msgsend", "-n", std::to_string(stream), "-a", "-s", text});
  }

  void status(uint8_t data) {
    for (int n = 0; n < dv::kBoardInputs; ++n) {
      bool active = dv::board_input_active(data, n, s_.lock[n]);
      if (active == board_->active[n]) continue;
      board_->active[n] = active;
      if (s_.rec[n] || s_.common[n]) report(n, active);
      if (s_.write_evt) {
        std::string text =
            dv::alarm_text(active ? s_.message_lock_on : s_.message_lock_off, s_.name[n]);
        post_text(s_.drep, text);
        if (s_.common[n]) post_text(kAlarmStream, text);
      }
    }
  }

  // A message from statekeeper. false when statekeeper has stopped.
  bool message(const StateMessage& m) {
    if (m.type == STATE_MSG_UNREGISTER) return false;
    if (m.type != STATE_MSG_STATE) return true;
    if (m.state >= STATE_CAMERA_RECORD_0 && m.state < STATE_CAMERA_RECORD_0 + STATE_CAMERA_COUNT) {
      board_->camera_[m.state - STATE_CAMERA_RECORD_0] = m.value != 0;
      board_->send_outputs();
    } else if (m.state == STATE_GENERAL_EVENT) {
      bool v = m.value != 0;
      if (s_.on_common_event > 0 && v != board_->general_) {
        board_->general_ = v;
        board_->send_outputs();
      }
    } else if (m.state != STATE_SCHEDULE) {
      dv::log_msg("statekeeper is crazy, not SAVER identifier (%d)\n", static_cast<int>(m.state));
    }
    return true;
  }

 private:
  const Settings& s_;
  AlarmBoard* board_;
};

}  // namespace

constexpr char kUsage[] =
    "usage: serialalarm\n"
    "Polls the alarm board on the serial port of /etc/streams.ini: its inputs go to\n"
    "statekeeper and, as alarm texts, to the recorded text streams; its outputs\n"
    "follow the recording states. Takes no options; runs until SIGTERM or SIGINT.\n"
    "  --help  this text\n"
    "See serialalarm(8).\n";

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  install_signals();
  dv::log_open("serialalarm");
  Settings s;
  if (!read_settings(&s)) {
    dv::log_msg("Can't read config\n");
    return -1;
  }
  AlarmBoard board(s);
  if (!board.open_port()) {
    dv::log_msg("Can't open device: %s\n", s.device.c_str());
    return -1;
  }
  board.start(true);

  HubClient hub;
  hub.stop.a = &g_stop;
  bool have_hub = hub_open(&hub) == 0;
  if (!have_hub) dv::log_msg("Can't get shm id\n");
  int state_qid = state_open();
  if (state_qid < 0) {
    dv::log_msg("Can't get state_id\n");
    board.close_port();
    return -1;
  }
  int own = hub_create_reply_queue(&hub, argv[0]);
  if (own < 0) {
    dv::log_msg("Can't create my id\n");
    board.close_port();
    return -1;
  }
  if (have_hub) {
    int rc = hub_request_shm(&hub, false);
    if (rc == HUB_SEND_FAILED) dv::log_msg("Can't send req shm mem\n");
    if (rc != HUB_OK && rc != HUB_SEND_FAILED) dv::log_msg("Can't recv req shm mem\n");
  }

  SerialAlarm alarm(s, &board);
  alarm.state_qid = state_qid;
  alarm.own_qid = own;
  if (state_register(state_qid, STATE_CLASS_RSEVENT, own, dv::StopFlags{&g_stop, nullptr}) != 0) {
    dv::log_msg("can't connect\n");
    hub_close(&hub);
    board.close_port();
    return -1;
  }
  for (int n = 0; n < dv::kBoardInputs; ++n) {
    if (s.rec[n] || s.common[n]) alarm.report(n, board.active[n]);
  }

  bool poll_due = true;
  int64_t polled_at = 0;
  int64_t lost_at = 0;
  std::vector<uint8_t> statuses;
  while (!g_stop) {
    StateMessage m;
    MixedWire raw;
    size_t raw_size = 0;
    StateRecvResult r =
        state_recv(own, &m, &raw, &raw_size, IPC_NOWAIT, dv::StopFlags{&g_stop, nullptr});
    if (r == STATE_RECV_ERROR) {
      if (g_stop) break;
      dv::log_msg("Internal error, exiting...\n");
      break;
    }
    if (r == STATE_RECV_STATE && !alarm.message(m)) {
      // statekeeper has gone: nobody is left to tell anything.
      hub_close(&hub);
      board.close_port();
      return 0;
    }
    if (r != STATE_RECV_NONE) continue;  // drain the queue first

    if (!board.is_open()) {
      if (now_ms() - lost_at >= kReopenMs) {
        lost_at = now_ms();
        if (board.open_port()) {
          dv::log_msg("Device %s opened again\n", s.device.c_str());
          board.start(false);
          board.send_outputs();
          poll_due = true;
        }
      }
      pause_for_board();
      continue;
    }
    if (!poll_due && now_ms() - polled_at >= kPollRetryMs) poll_due = true;
    if (poll_due) {
      board.poll();
      polled_at = now_ms();
      poll_due = false;
      continue;
    }
    if (!board.receive(&statuses)) {
      dv::log_msg("Can't read device: %s\n", s.device.c_str());
      board.close_port();
      lost_at = now_ms();
      continue;
    }
    for (uint8_t st : statuses) alarm.status(st);
    if (!statuses.empty()) poll_due = true;
  }

  for (int n = 0; n < dv::kBoardInputs; ++n) {
    state_send(
        state_qid,
        state_message(STATE_KIND_RSEVENT, own, STATE_SERIAL_INPUT_0 + n, 0, s.common[n] ? 1 : 0, 0),
        IPC_NOWAIT);
  }
  state_unregister(state_qid, own);
  board.send(0);
  hub_close(&hub);
  board.close_port();
  dv::log_close();
  return 0;
}
