// mqttbridge: the recorder's events for a home-automation system, over MQTT
// (Debian's libmosquitto), with Home Assistant's discovery records.
//
// One thread, one loop: every pass takes what waits on the own queue (the
// hub's notices and statekeeper's messages) without waiting, then gives
// libmosquitto a short turn. The broker never holds up the queue: messages
// for it wait in a bounded backlog (the oldest are dropped, and counted),
// and a broker that is away is tried again with a growing pause. States are
// kept by topic, so every (re)connection publishes the present state again.
#include <dirent.h>
#include <mosquitto.h>
#include <sys/msg.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "lib/hubclient/hub_client.h"
#include "lib/hubclient/hub_place.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/exec.h"
#include "lib/platform/help.h"
#include "lib/platform/log.h"
#include "lib/platform/mono_clock.h"
#include "lib/platform/sysroot.h"
#include "lib/reccore/rec_status.h"
#include "lib/settings/settings_table.h"
#include "lib/stateclient/state_client.h"
#include "mqttbridge/bridge_model.h"

namespace {

namespace mq = dv::mqtt;

constexpr const char* kSection = "mqttbridge";
// A connection attempt that has not been answered by then is given up.
constexpr int64_t kConnectTimeoutMs = 10000;
// Reconnection pauses double after each failed attempt: 1, 2, 4, 8 and 16 s, then 30 s from then
// on. A successful connection resets them to the first value.
constexpr int64_t kBackoffFirstMs = 1000;
constexpr int64_t kBackoffMaxMs = 30000;
constexpr int64_t kSystemPeriodMs = 60000;
// Also the period of the peer check, of the statekeeper retry and of reading the recorder's status
// file.
constexpr int64_t kHubRetryMs = 2000;
// Drops from a full backlog are logged at most once in this time.
constexpr int64_t kDropLogMs = 10000;
// Messages handed to libmosquitto and not yet sent (or acknowledged).
constexpr int kInflightMax = 20;
// The keepalive given to the broker at each connection attempt.
constexpr int kKeepaliveS = 30;

// The handlers only set these flags. The main loop reads them, and the hub and statekeeper calls
// are given g_stop so that a wait ends on shutdown.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
void on_stop(int) { g_stop = 1; }
void on_reload(int) { g_reload = 1; }

// SIGHUP asks for a reload and the other three ask to stop. SIGPIPE is ignored so that a write to
// a closed broker socket returns an error instead of ending the process.
void install_signals() {
  for (int sig : {SIGQUIT, SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig == SIGHUP ? on_reload : on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
}

// ms must stay below 1000, since it all goes into the nanoseconds field. The callers pass at most
// 50.
void nap_ms(long ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

// The bridge's own keys are filled from the settings table by read_settings. The other programs'
// keys keep these built-in values when their key is missing.
struct Settings {
  std::string host, user, password, cafile, certfile, keyfile, client_id, prefix;
  std::string discovery_prefix, snapshot_url;
  int port = 1883, qos = 1, motion_hold = 5, backlog = 1000, snapshot_period = 0;
  bool retain = true, commands = false, discovery = true;
  // What the other programs write, to tell their texts apart.
  unsigned cameras = 0;  // bit N: [stream_N] ON
  // A camera with rmove set is never shown as recording continuously, even while the schedule is
  // on.
  bool rmove[mq::kCameras] = {};
  // The text stream on which each camera's detector posts. A text on it counts as motion. A value
  // from the file replaces the default only when it is 1 to 255.
  int video_drep[mq::kCameras] = {128, 129, 130, 131};
  // -1 leaves the second audio channel without a default detector stream.
  int audio_drep[mq::kAudioChannels] = {145, -1};
  // Patterns filled with a camera number and compared with the texts on the signal text stream.
  std::string nosig = "Camera %d off", sig = "Camera %d on";
  int gps_text = 132, gps_data = 133;
  std::string gps_on, gps_off;
  int rs_drep = 254;
  // Alarm input names. The rs_on and rs_off patterns are filled with each name to recognise lock
  // messages.
  std::string rs_name[mq::kAlarmInputs], rs_on, rs_off;
};

// Reads typed values from the open configuration. When a key is missing or unreadable, the output
// is left untouched, so callers preload their defaults and a missing key keeps them.
class Ini {
 public:
  explicit Ini(ConfigHandle* h) : h_(h) {}
  bool num(const char* section, const char* key, int* v) const {
    int32_t x = 0;
    if (ConfigGetInt(h_, &x, section, key) != CONFIG_OK) return false;
    *v = x;
    return true;
  }
  bool text(const char* section, const char* key, std::string* v) const {
    char buf[512];
    if (ConfigGetStr(h_, buf, section, key, sizeof buf) != CONFIG_OK) return false;
    *v = buf;
    return true;
  }

 private:
  ConfigHandle* h_;
};

// The bridge's own keys, with the table's defaults and ranges.
std::string own_text(const Ini& ini, const char* key) {
  const dv::cfg::Key* k = dv::cfg::find_key(dv::cfg::Section::kMqttBridge, key);
  std::string v = k != nullptr && k->def_text != nullptr ? k->def_text : "";
  ini.text(kSection, key, &v);
  return v;
}
// An unknown key gives 0. A value read from the file goes through the key's apply(), which keeps
// it to the table's range. The default is taken as it stands.
int own_number(const Ini& ini, const char* key) {
  const dv::cfg::Key* k = dv::cfg::find_key(dv::cfg::Section::kMqttBridge, key);
  if (k == nullptr) return 0;
  int v = k->def;
  if (ini.num(kSection, key, &v)) v = k->apply(v);
  return v;
}

// Fails only when the configuration file cannot be opened. Missing keys fall back to defaults.
// Reload calls it again on the same Settings, so fields the file lacks keep their earlier values.
bool read_settings(Settings* s) {
  ConfigHandle* h = ConfigOpen(HUB_CONFIG_FILE, 0);
  if (h == nullptr) return false;
  Ini ini(h);
  s->host = own_text(ini, "host");
  s->user = own_text(ini, "user");
  s->password = own_text(ini, "password");
  s->cafile = own_text(ini, "cafile");
  s->certfile = own_text(ini, "certfile");
  s->keyfile = own_text(ini, "keyfile");
  s->client_id = own_text(ini, "client_id");
  s->prefix = own_text(ini, "prefix");
  s->discovery_prefix = own_text(ini, "discovery_prefix");
  s->snapshot_url = own_text(ini, "snapshot_url");
  s->port = own_number(ini, "port");
  s->qos = own_number(ini, "qos");
  s->motion_hold = own_number(ini, "motion_hold");
  s->backlog = own_number(ini, "backlog");
  s->snapshot_period = own_number(ini, "snapshot_period");
  s->retain = own_number(ini, "retain") != 0;
  s->commands = own_number(ini, "commands") != 0;
  s->discovery = own_number(ini, "discovery") != 0;
  // A topic level of its own: no wildcard or separator inside.
  for (std::string* t : {&s->prefix, &s->discovery_prefix, &s->client_id}) {
    if (t->empty() || t->find_first_of("#+/") != std::string::npos) {
      dv::log_msg("Bad topic word '%s', using 'deepvault'\n", mq::printable(*t).c_str());
      *t = t == &s->discovery_prefix ? "homeassistant" : "deepvault";
    }
  }

  // Rebuilt from scratch on every read, so a reload clears the bits of cameras that were switched
  // off.
  s->cameras = 0;
  for (int n = 0; n < mq::kCameras; ++n) {
    std::string section = "stream_" + std::to_string(n);
    int v = 0;
    if (ini.num(section.c_str(), "ON", &v) && v != 0) s->cameras |= 1u << n;
    s->rmove[n] = ini.num(section.c_str(), "rmove", &v) && v != 0;
    if (ini.num(section.c_str(), "drep", &v) && v > 0 && v < 256) s->video_drep[n] = v;
  }
  for (int n = 0; n < mq::kAudioChannels; ++n) {
    // The audio channels are streams 16 and 17.
    std::string section = "stream_" + std::to_string(16 + n);
    int v = 0;
    if (ini.num(section.c_str(), "drep", &v) && v > 0 && v < 256) s->audio_drep[n] = v;
  }
  // Keys of other programs. A missing key leaves the field as it was.
  ini.text("camtap", "nosig", &s->nosig);
  ini.text("camtap", "sig", &s->sig);
  ini.num("gps", "text_stream", &s->gps_text);
  ini.num("gps", "data_stream", &s->gps_data);
  ini.text("gps", "signal_on_msg", &s->gps_on);
  ini.text("gps", "signal_off_msg", &s->gps_off);
  ini.num("rsconfig", "drep", &s->rs_drep);
  for (int n = 0; n < mq::kAlarmInputs; ++n) {
    ini.text("rsconfig", ("name" + std::to_string(n)).c_str(), &s->rs_name[n]);
  }
  ini.text("rsconfig", "message_lock_on", &s->rs_on);
  ini.text("rsconfig", "message_lock_off", &s->rs_off);
  ConfigClose(h);
  return true;
}

// Links the hub's notices and statekeeper's messages to the broker. Incoming events become calls
// to the set_ and update_ methods. These call emit(), which suppresses repeats and records states.
// push() queues messages in the backlog, and flush() hands them to libmosquitto. All of this runs
// on the main loop's thread, and the libmosquitto callbacks too, since they run inside
// mosquitto_loop.
class Bridge {
 public:
  explicit Bridge(Settings* s) : s_(s) {}
  ~Bridge() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  }

  bool start_mqtt();
  void mqtt_turn(int timeout_ms);
  void finish();

  bool hub_ready() const { return hub_.connected; }
  bool try_hub(const char* argv0);
  // A hub or statekeeper that stopped and started again is found again.
  void check_peers();
  // Takes what waits on the own queue. true when something was taken.
  bool take_queue();
  void tick();
  void reload();

 private:
  // Outgoing.
  void emit(mq::Message m);
  void push(mq::Message m);
  void resend_all();
  void flush();
  void connect_now();
  void lost(const char* why);

  void register_state(bool log_missing);

  // Incoming.
  void notice(const HubMessage& n);
  void text(int stream, const std::string& t);
  void state(const StateMessage& m);
  void command(const char* topic, const void* payload, int len);
  void set_motion(int camera, bool on, int level);
  void set_signal(int camera, bool present);
  void set_alarm(int input, bool on);
  void set_general(bool on);
  void update_recording(int camera);
  void check_recorder();
  void update_general();
  void publish_system();
  void snapshots();

  static void on_connect(struct mosquitto*, void* self, int rc);
  static void on_disconnect(struct mosquitto*, void* self, int rc);
  static void on_publish(struct mosquitto*, void* self, int mid);
  static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* m);

  Settings* s_;
  struct mosquitto* mosq_ = nullptr;
  // kConnecting lasts from mosquitto_connect_async until on_connect, or until the connect timeout
  // in mqtt_turn.
  enum class Link { kDown, kConnecting, kUp } link_ = Link::kDown;
  int64_t next_attempt_ = 0;
  int64_t attempt_started_ = 0;
  int64_t backoff_ = kBackoffFirstMs;
  // Set by on_connect inside mosquitto_loop. mqtt_turn acts on it after the loop returns, and
  // lost() uses it to skip a second log line.
  bool refused_ = false;
  // Counts publishes not yet confirmed through on_publish. It is reset to 0 on every new attempt
  // and on every loss.
  int inflight_ = 0;

  // Holds retained messages and every topic containing "/config". A repeat with the same payload
  // is not sent again, and resend_all replays the whole map after each connection.
  std::map<std::string, mq::Message> states_;  // the present state, by topic
  // Bounded by the backlog setting. When it is full, the oldest message is dropped.
  std::deque<mq::Message> backlog_;
  uint64_t dropped_ = 0, dropped_logged_ = 0;
  int64_t drop_logged_at_ = 0;

  HubClient hub_;
  HubPlace hub_place_{"mqttbridge"};  // a refusal is logged there, once
  // -1 while there is no statekeeper. State reports and commands check it.
  int state_qid_ = -1;
  // Registered with statekeeper as one of the system's own live servers and
  // observers. Not registered (refused, dropped, statekeeper stopped or
  // missing): tried again every kHubRetryMs.
  bool keeper_registered_ = false;
  bool keeper_refused_ = false;  // the refusal is logged once
  // Starting one period in the past lets the first try_hub run at once.
  int64_t hub_tried_ = -kHubRetryMs;
  int64_t peers_checked_ = 0;
  bool hub_missing_logged_ = false;

  // The *_known_ flags make the first report of each camera publish even when it matches the
  // zeroed arrays.
  bool motion_[mq::kCameras] = {};
  int64_t motion_at_[mq::kCameras] = {};
  bool sound_[mq::kAudioChannels] = {};
  int64_t sound_at_[mq::kAudioChannels] = {};
  bool signal_lost_[mq::kCameras] = {};
  bool signal_known_[mq::kCameras] = {};
  bool motion_known_[mq::kCameras] = {};
  int level_[mq::kCameras] = {};
  // Event recording per camera, as statekeeper last reported it.
  bool event_rec_[mq::kCameras] = {};
  bool schedule_ = true;
  RecStatus recorder_;        // the recorder's status file, as last read
  // Starting in the past makes the first tick read the recorder's status at once. system_at_ does
  // the same for the system message.
  int64_t recorder_at_ = -kHubRetryMs;
  bool alarm_[mq::kAlarmInputs] = {};
  bool general_ = false;
  // False until the first general event is published, so the first value always goes out.
  bool general_sent_ = false;
  // statekeeper tells the general event itself (state 20) once the bridge is
  // registered as an observer; until then it is derived from what is seen.
  bool general_from_keeper_ = false;
  int64_t system_at_ = -kSystemPeriodMs;

  dv::ChildReaper snapget_;
  // The pid of the running snapget for each camera, or 0 when none runs. It keeps a camera to one
  // snapshot at a time.
  pid_t snapping_[mq::kCameras] = {};
  int64_t snapped_at_ = 0;
};

// --- the broker -------------------------------------------------------------

bool Bridge::start_mqtt() {
  // A clean session is asked for, with this object as the userdata that the static callbacks cast
  // back.
  mosq_ = mosquitto_new(s_->client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    dv::log_msg("Can't create the MQTT client: %s\n", std::strerror(errno));
    return false;
  }
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_message_callback_set(mosq_, on_message);
  // A user name is set only when one is configured. An empty password is passed as none at all.
  if (!s_->user.empty() &&
      mosquitto_username_pw_set(mosq_, s_->user.c_str(),
                                s_->password.empty() ? nullptr : s_->password.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    dv::log_msg("Can't set the MQTT user\n");
    return false;
  }
  // TLS is used only when a CA file is configured. The certificate and key are optional.
  if (!s_->cafile.empty()) {
    int rc = mosquitto_tls_set(mosq_, s_->cafile.c_str(), nullptr,
                               s_->certfile.empty() ? nullptr : s_->certfile.c_str(),
                               s_->keyfile.empty() ? nullptr : s_->keyfile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      dv::log_msg("Can't use the TLS files: %s\n", mosquitto_strerror(rc));
      return false;
    }
  }
  // The broker publishes this retained "offline" itself if the connection ends without a proper
  // disconnect.
  mq::Message will = mq::availability(s_->prefix, false);
  mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                     will.payload.data(), s_->qos, true);
  dv::log_msg("Broker %s:%d, topics under %s/\n", s_->host.c_str(), s_->port, s_->prefix.c_str());
  return true;
}

// Non-blocking: the answer arrives as on_connect during a later mosquitto_loop. If the attempt
// cannot even start, lost() schedules the next one.
void Bridge::connect_now() {
  refused_ = false;
  inflight_ = 0;
  attempt_started_ = dv::mono_ms();
  int rc = mosquitto_connect_async(mosq_, s_->host.c_str(), s_->port, kKeepaliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    return;
  }
  link_ = Link::kConnecting;
}

// Logs a drop from an open connection, or a failed attempt unless a refusal has already been
// logged. It then schedules the next try. Example: with backoff_ at 4000, the next try is 4 s away
// and backoff_ becomes 8000. At 16000 it becomes 30000 and stays there.
void Bridge::lost(const char* why) {
  if (link_ == Link::kUp) dv::log_msg("Broker connection lost: %s\n", why);
  if (link_ != Link::kUp && !refused_) {
    dv::log_msg("Can't reach the broker %s:%d: %s, next try in %lld s\n", s_->host.c_str(),
                s_->port, why, static_cast<long long>(backoff_ / 1000));
  }
  mosquitto_disconnect(mosq_);
  link_ = Link::kDown;
  inflight_ = 0;
  next_attempt_ = dv::mono_ms() + backoff_;
  backoff_ = std::min(backoff_ * 2, kBackoffMaxMs);
}

// Runs inside mosquitto_loop. A refusal only sets refused_, and mqtt_turn turns it into lost()
// once the loop returns. On success the command topics are subscribed to, if commands are enabled,
// and the present state is queued again.
void Bridge::on_connect(struct mosquitto*, void* self, int rc) {
  Bridge* b = static_cast<Bridge*>(self);
  if (rc != 0) {
    dv::log_msg("Broker refused the connection: %s, next try in %lld s\n",
                mosquitto_connack_string(rc), static_cast<long long>(b->backoff_ / 1000));
    b->refused_ = true;
    return;
  }
  dv::log_msg("Connected to the broker %s:%d\n", b->s_->host.c_str(), b->s_->port);
  b->link_ = Link::kUp;
  b->backoff_ = kBackoffFirstMs;
  if (b->s_->commands) {
    std::string filter = mq::command_filter(b->s_->prefix);
    mosquitto_subscribe(b->mosq_, nullptr, filter.c_str(), b->s_->qos);
  }
  b->resend_all();
}

void Bridge::on_disconnect(struct mosquitto*, void* self, int rc) {
  Bridge* b = static_cast<Bridge*>(self);
  // Only an unexpected end of an open connection counts here. Failures while connecting come
  // through the loop's result or the connect timeout.
  if (rc != 0 && b->link_ == Link::kUp) b->lost("the broker closed it");
}

void Bridge::on_publish(struct mosquitto*, void* self, int) {
  Bridge* b = static_cast<Bridge*>(self);
  // Kept from going below zero, because inflight_ is reset to 0 on reconnection while
  // confirmations of older publishes may still arrive.
  if (b->inflight_ > 0) --b->inflight_;
}

void Bridge::on_message(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  static_cast<Bridge*>(self)->command(m->topic, m->payload, m->payloadlen);
}

// While down, the connection is tried once due. If it stays down, the turn sleeps for timeout_ms
// instead, so the main loop keeps its pace.
void Bridge::mqtt_turn(int timeout_ms) {
  int64_t now = dv::mono_ms();
  if (link_ == Link::kDown) {
    if (now >= next_attempt_) connect_now();
    if (link_ == Link::kDown) {
      if (timeout_ms > 0) nap_ms(timeout_ms);
      return;
    }
  }
  // flush runs before the loop so that queued messages go out in this turn. It runs again
  // afterwards because on_connect and on_publish may have queued messages or freed room.
  flush();
  int rc = mosquitto_loop(mosq_, timeout_ms, 1);
  if (refused_) {
    lost("refused");
    return;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    return;
  }
  // Example: an attempt started at 0 and still unanswered at 10001 ms is given up and retried
  // after the backoff.
  if (link_ == Link::kConnecting && dv::mono_ms() - attempt_started_ > kConnectTimeoutMs) {
    lost("no answer to the connection request");
    return;
  }
  flush();
}

// Example: with a backlog of 1000, the 1001st message pushes out the oldest. Drops are logged as a
// count since the last log line, at most once every 10 s, and only when new drops have happened.
void Bridge::push(mq::Message m) {
  if (backlog_.size() >= static_cast<size_t>(s_->backlog)) {
    backlog_.pop_front();
    ++dropped_;
  }
  backlog_.push_back(std::move(m));
  int64_t now = dv::mono_ms();
  if (dropped_ != dropped_logged_ && now - drop_logged_at_ >= kDropLogMs) {
    dv::log_msg("Backlog full: %llu messages dropped\n",
                static_cast<unsigned long long>(dropped_ - dropped_logged_));
    dropped_logged_ = dropped_;
    drop_logged_at_ = now;
  }
}

// When retain is off, every message is sent unretained. Retained messages and config records are
// recorded by topic, so an identical payload is dropped and a changed one replaces the record.
// Other messages always go to the backlog.
void Bridge::emit(mq::Message m) {
  if (!s_->retain) m.retain = false;
  if (m.retain || m.topic.find("/config") != std::string::npos) {
    auto it = states_.find(m.topic);
    if (it != states_.end() && it->second.payload == m.payload) return;  // nothing new
    states_[m.topic] = m;
  }
  push(std::move(m));
}

// After a (re)connection: the broker may have lost everything, so the whole
// present state goes out again; what waited in the backlog as state is
// replaced by it.
void Bridge::resend_all() {
  // Only plain events waiting in the backlog are kept. A waiting state message is dropped, since
  // its present value is replayed from states_. The order is availability "online" first, then the
  // states in topic order, then the events.
  std::deque<mq::Message> events;
  for (mq::Message& m : backlog_) {
    if (!m.retain && states_.find(m.topic) == states_.end()) events.push_back(std::move(m));
  }
  backlog_.clear();
  push(mq::availability(s_->prefix, true));
  for (auto& [topic, m] : states_) push(m);
  for (mq::Message& m : events) push(std::move(m));
}

void Bridge::flush() {
  while (link_ == Link::kUp && inflight_ < kInflightMax && !backlog_.empty()) {
    const mq::Message& m = backlog_.front();
    int rc = mosquitto_publish(mosq_, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                               m.payload.data(), s_->qos, m.retain || m.payload.empty());
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(mosquitto_strerror(rc));
      return;
    }
    ++inflight_;
    backlog_.pop_front();
  }
}

// The "offline" message bypasses the backlog. The loop is given up to 500 ms to write it, and then
// the connection is closed properly, which also keeps the broker from sending the will.
void Bridge::finish() {
  if (link_ == Link::kUp) {
    mq::Message off = mq::availability(s_->prefix, false);
    mosquitto_publish(mosq_, nullptr, off.topic.c_str(), static_cast<int>(off.payload.size()),
                      off.payload.data(), s_->qos, true);
    int64_t until = dv::mono_ms() + 500;
    while (inflight_ >= 0 && dv::mono_ms() < until && mosquitto_want_write(mosq_)) {
      if (mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS) break;
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop(mosq_, 50, 1);
  }
  if (hub_.connected) hub_close(&hub_);
  // The statekeeper registration is withdrawn only when both queues are known.
  if (state_qid_ > 0 && hub_.reply_qid > 0) state_unregister(state_qid_, hub_.reply_qid);
}

// --- the hub and statekeeper -------------------------------------------------

bool Bridge::try_hub(const char* argv0) {
  int64_t now = dv::mono_ms();
  if (now - hub_tried_ < kHubRetryMs) return false;
  hub_tried_ = now;
  hub_.stop.a = &g_stop;
  if (hub_.hub_qid < 0 && hub_open(&hub_) != 0) {
    if (!hub_missing_logged_) dv::log_msg("Can't get shm id\n");
    hub_missing_logged_ = true;
    return false;
  }
  if (hub_.reply_qid < 0 && hub_create_reply_queue(&hub_, argv0) < 0) {
    dv::log_msg("Can't create my id\n");
    return false;
  }
  int32_t off = 0, size = 0;
  if (hub_request_shm(&hub_, true) != HUB_OK || hub_request_config(&hub_, &off, &size) != HUB_OK ||
      hub_place_join(&hub_, &hub_place_) != HUB_OK) {
    if (errno != EBUSY) dv::log_msg("Can't connect to the hub: %s\n", std::strerror(errno));
    return false;
  }
  dv::log_msg("Connected to the hub\n");
  hub_missing_logged_ = false;
  register_state(true);
  return true;
}

// Asks first to be an online server, and only when admitted to be an observer. A failed open or
// failed call means no statekeeper, and state_qid_ goes back to -1. A refusal keeps the queue, so
// reports still pass, but leaves keeper_registered_ false so that check_peers tries again.
void Bridge::register_state(bool log_missing) {
  keeper_registered_ = false;
  state_qid_ = state_open();
  const dv::StopFlags stop{&g_stop, nullptr};
  int online = -1, observer = -1;
  if (state_qid_ >= 0) {
    online = state_register_as(state_qid_, STATE_CLASS_ONLINE, hub_.reply_qid, true, 500, stop);
    if (online == STATE_ADMITTED) {
      observer =
          state_register_as(state_qid_, STATE_CLASS_OBSERVER, hub_.reply_qid, true, 500, stop);
    }
  }
  if (online < 0 || (online == STATE_ADMITTED && observer < 0)) {
    if (log_missing) dv::log_msg("No statekeeper: recording states stay unknown\n");
    state_qid_ = -1;
    return;
  }
  if (online != STATE_ADMITTED || observer != STATE_ADMITTED) {
    // Its state reports still go through; the states it would be told wait
    // for the next try.
    if (!keeper_refused_) {
      dv::log_msg("Refused by statekeeper (no room): trying again every %lld ms\n",
                  static_cast<long long>(kHubRetryMs));
    }
    keeper_refused_ = true;
    return;
  }
  keeper_refused_ = false;
  keeper_registered_ = true;
  dv::log_msg("Registered with statekeeper\n");
}

// Runs every kHubRetryMs while connected to the hub. EINVAL or EIDRM from IPC_STAT means the hub's
// queue was removed. hub_tried_ is then set so that the next try_hub runs at once.
void Bridge::check_peers() {
  int64_t now = dv::mono_ms();
  if (!hub_.connected || now - peers_checked_ < kHubRetryMs) return;
  peers_checked_ = now;
  struct msqid_ds ds;
  if (msgctl(hub_.hub_qid, IPC_STAT, &ds) != 0 && (errno == EINVAL || errno == EIDRM)) {
    dv::log_msg("The hub has gone, waiting for it\n");
    if (state_qid_ > 0) state_unregister(state_qid_, hub_.reply_qid);
    state_qid_ = -1;
    hub_close(&hub_);
    hub_tried_ = now - kHubRetryMs;
    return;
  }
  // A statekeeper killed and started again has another queue and knows
  // nothing of us.
  if (!keeper_registered_ || state_open() != state_qid_) register_state(false);
}

// Takes one message without waiting. It may be statekeeper's or a hub notice on the same reply
// queue. A raw body that is not exactly STATE_MIXED_BODY_MAX bytes is ignored but still counts as
// taken.
bool Bridge::take_queue() {
  if (hub_.reply_qid < 0) return false;
  StateMessage sm;
  MixedWire raw;
  size_t raw_size = 0;
  StateRecvResult r =
      state_recv(hub_.reply_qid, &sm, &raw, &raw_size, IPC_NOWAIT, {&g_stop, nullptr});
  if (r == STATE_RECV_NONE) return false;
  if (r == STATE_RECV_ERROR) {
    if (!g_stop) dv::log_msg("Can't read my queue: %s\n", std::strerror(errno));
    // The pause keeps a queue that keeps failing from spinning the loop.
    nap_ms(50);
    return false;
  }
  if (r == STATE_RECV_STATE) {
    state(sm);
  } else if (raw_size == STATE_MIXED_BODY_MAX) {
    HubMessage n;
    hub_decode_body(raw.mtype, raw.body, &n);
    notice(n);
  }
  return true;
}

// Handles only memory acknowledgements, apart from a dropped notice, which reconnects, and the
// reload flag. For camera streams, a size of 0 means the signal is lost, and any frame brings back
// a lost signal. The event flag starts motion and restarts its hold time. Audio streams track
// sound the same way. Any other stream carries a text from shared memory.
void Bridge::notice(const HubMessage& n) {
  if (hub_is_dropped_notice(n)) {
    int32_t off = 0, size = 0;
    hub_reconnect(&hub_, &off, &size);
    return;
  }
  if (hub_kind(n.type) != SHM_MSG_TYPE_ACK_MEM) return;
  if ((n.type & SHM_MSG_FLAG_RELOAD) != 0) {
    reload();
    return;
  }
  const int stream = hub_stream(n.type);
  const bool event = (n.type & SHM_MSG_FLAG_EVENT) != 0;
  const int64_t now = dv::mono_ms();
  if (stream < mq::kCameras) {
    if (n.size == 0) {
      set_signal(stream, false);
    } else if (n.size > 0 && signal_lost_[stream]) {
      set_signal(stream, true);
    }
    if (event) {
      motion_at_[stream] = now;
      set_motion(stream, true, n.level);
    }
    return;
  }
  if (stream == HUB_STREAM_AUDIO_LEFT || stream == HUB_STREAM_AUDIO_RIGHT) {
    // Left gives channel 0 and right gives channel 1.
    int ch = stream - HUB_STREAM_AUDIO_LEFT;
    if (event) {
      sound_at_[ch] = now;
      if (!sound_[ch]) {
        sound_[ch] = true;
        emit(mq::sound(s_->prefix, ch, true, n.level));
      }
    }
    return;
  }
  if (n.size <= 0) return;
  const uint8_t* p = hub_payload(&hub_, n);
  if (p == nullptr) return;
  text(stream, mq::payload_text(p, static_cast<size_t>(n.size)));
}

// The first match wins. Signal patterns on the signal text stream and each camera's detector
// stream come first, then the audio detector streams, then GPS and alarm lock texts. Raw GPS
// sentences are skipped, GPS text becomes a position, and anything else is a posted text. Example:
// with nosig "Camera %d off", the text "Camera 2 off" on the signal stream marks camera 2 as lost.
void Bridge::text(int stream, const std::string& t) {
  for (int c = 0; c < mq::kCameras; ++c) {
    if (stream == HUB_STREAM_SIGNAL_TEXT) {
      if (t == mq::format_number(s_->nosig, c)) return set_signal(c, false);
      if (t == mq::format_number(s_->sig, c)) return set_signal(c, true);
    }
    if (stream == s_->video_drep[c]) {
      motion_at_[c] = dv::mono_ms();
      return set_motion(c, true, -1);
    }
  }
  for (int ch = 0; ch < mq::kAudioChannels; ++ch) {
    if (stream == s_->audio_drep[ch]) {
      sound_at_[ch] = dv::mono_ms();
      if (!sound_[ch]) {
        sound_[ch] = true;
        emit(mq::sound(s_->prefix, ch, true, 0));
      }
      return;
    }
  }
  if (stream == HUB_STREAM_SIGNAL_TEXT || stream == s_->rs_drep) {
    // Empty GPS messages are skipped, so an empty text cannot match an unset key.
    if (!s_->gps_on.empty() && t == s_->gps_on) return emit(mq::gps_state(s_->prefix, true, t));
    if (!s_->gps_off.empty() && t == s_->gps_off) return emit(mq::gps_state(s_->prefix, false, t));
    for (int i = 0; i < mq::kAlarmInputs; ++i) {
      if (t == mq::format_name(s_->rs_on, s_->rs_name[i])) return set_alarm(i, true);
      if (t == mq::format_name(s_->rs_off, s_->rs_name[i])) return set_alarm(i, false);
    }
  }
  if (stream == s_->gps_data && !t.empty() && t[0] == '$') return;  // raw sentences
  if (stream == s_->gps_text) return emit(mq::gps_position(s_->prefix, t));
  emit(mq::text_posted(s_->prefix, stream, t));
}

// When statekeeper stops, the general event is derived again from what is seen. Camera record
// states also recompute the general event, and a schedule change recomputes every camera. Serial
// inputs become alarm inputs. Once statekeeper sends the general event itself, it alone sets it.
void Bridge::state(const StateMessage& m) {
  if (m.type == STATE_MSG_UNREGISTER) {
    dv::log_msg("statekeeper has stopped\n");
    state_qid_ = -1;
    keeper_registered_ = false;
    general_from_keeper_ = false;
    return;
  }
  if (state_is_dropped(m)) {
    dv::log_msg("Dropped by statekeeper, registering again\n");
    register_state(false);
    return;
  }
  if (m.type == STATE_MSG_REGISTER_ANSWER) {
    // A late answer (the wait for it had ended): a refusal still counts.
    if (m.value != STATE_ADMITTED) keeper_registered_ = false;
    return;
  }
  if (m.type != STATE_MSG_STATE) return;
  if (m.state >= STATE_CAMERA_RECORD_0 && m.state < STATE_CAMERA_RECORD_0 + STATE_CAMERA_COUNT) {
    int c = static_cast<int>(m.state - STATE_CAMERA_RECORD_0);
    event_rec_[c] = m.value != 0;
    update_recording(c);
    update_general();
  } else if (m.state == STATE_SCHEDULE) {
    schedule_ = m.value != 0;
    for (int c = 0; c < mq::kCameras; ++c) update_recording(c);
  } else if (m.state >= STATE_SERIAL_INPUT_0 &&
             m.state < STATE_SERIAL_INPUT_0 + STATE_SERIAL_INPUT_COUNT) {
    set_alarm(static_cast<int>(m.state - STATE_SERIAL_INPUT_0), m.value != 0);
  } else if (m.state == STATE_GENERAL_EVENT) {
    general_from_keeper_ = true;
    set_general(m.value != 0);
  }
}

// A level of -1 keeps the last known level, as detector texts carry none. Only a change, or the
// first report, is published. Motion off always carries level 0.
void Bridge::set_motion(int camera, bool on, int level) {
  if (level >= 0) level_[camera] = level;
  if (motion_[camera] == on && motion_known_[camera]) return;
  motion_[camera] = on;
  motion_known_[camera] = true;
  emit(mq::motion(s_->prefix, camera, on, on ? level_[camera] : 0));
}

// Publishes only a change, or the first report for the camera.
void Bridge::set_signal(int camera, bool present) {
  if (signal_lost_[camera] == !present && signal_known_[camera]) return;
  signal_lost_[camera] = !present;
  signal_known_[camera] = true;
  emit(mq::signal(s_->prefix, camera, present));
}

// Alarm inputs are numbered from 1 in topics, so input 0 goes to alarm/1/state. Repeats are left
// to emit's check of retained payloads.
void Bridge::set_alarm(int input, bool on) {
  alarm_[input] = on;
  emit(mq::alarm_input(s_->prefix, input + 1, on));
  update_general();
}

// The recorder's own word on whether it records: a recorder that waits for
// a place at the hub, or has ended, records no camera whatever the schedule
// and the events say. No file (no recorder has run yet): statekeeper's
// states alone.
void Bridge::check_recorder() {
  // The status is compared field by field, so an unchanged file publishes nothing. The recorder's
  // own state is published only when known, but every camera's recording is recomputed on any
  // change.
  RecStatus now = rec_status_read("recorder");
  if (now.known == recorder_.known && now.recording == recorder_.recording &&
      now.reason == recorder_.reason) {
    return;
  }
  recorder_ = now;
  if (now.known) emit(mq::recorder_state(s_->prefix, now.recording, now.reason));
  for (int c = 0; c < mq::kCameras; ++c) update_recording(c);
}

// Cameras that are switched off publish nothing. Example: with a recorder running, no event and
// the schedule on, a camera without rmove shows "continuous", and with rmove it shows "off". An
// event shows "event" in both cases.
void Bridge::update_recording(int c) {
  if ((s_->cameras & (1u << c)) == 0) return;
  mq::Recording r = mq::Recording::kOff;
  if (recorder_.known && !recorder_.recording) {
    // stays off
  } else if (event_rec_[c]) {
    r = mq::Recording::kEvent;
  } else if (schedule_ && !s_->rmove[c]) {
    r = mq::Recording::kContinuous;
  }
  emit(mq::recording(s_->prefix, c, r));
}

// True when any alarm input or any camera's event recording is on.
void Bridge::update_general() {
  if (general_from_keeper_) return;
  bool on = false;
  for (bool a : alarm_) on = on || a;
  for (bool e : event_rec_) on = on || e;
  set_general(on);
}

void Bridge::set_general(bool on) {
  if (general_sent_ && on == general_) return;
  general_ = on;
  general_sent_ = true;
  emit(mq::general_event(s_->prefix, on));
}

// f_frsize is used, or f_bsize when f_frsize is 0. Example: 4096-byte units and 256000 available
// give 1000 MB. Only names like "0000002a.qvs3" count, and the largest by string comparison wins.
// The message goes straight to the backlog every minute, with no repeat check, and is recorded by
// topic so a reconnection sends the latest again.
void Bridge::publish_system() {
  struct statvfs v;
  std::string disc = dv::sys_path("/mnt/disc");
  if (statvfs(disc.c_str(), &v) != 0) return;
  uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
  uint64_t free_mb = static_cast<uint64_t>(v.f_bavail) * unit / (1024 * 1024);
  uint64_t total_mb = static_cast<uint64_t>(v.f_blocks) * unit / (1024 * 1024);
  // The newest set: the highest eight-digit hexadecimal name.
  std::string newest;
  DIR* d = opendir(dv::sys_path("/mnt/disc/videodata").c_str());
  if (d != nullptr) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      size_t dot = name.find('.');
      if (dot != 8 || name.substr(dot) != ".qvs3") continue;
      std::string set = name.substr(0, 8);
      if (set.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
      if (set > newest) newest = set;
    }
    closedir(d);
  }
  // Not kept as a state: a changed number each minute is no news to resend.
  mq::Message m = mq::system_info(s_->prefix, free_mb, total_mb, newest);
  states_[m.topic] = m;
  push(m);
}

// Example: with motion_hold 5 and the last motion at 10000 ms, motion goes off at the first tick
// from 15000 ms on. Sound works the same way.
void Bridge::tick() {
  int64_t now = dv::mono_ms();
  for (int c = 0; c < mq::kCameras; ++c) {
    if (motion_[c] && now - motion_at_[c] >= s_->motion_hold * 1000LL) set_motion(c, false, 0);
  }
  for (int ch = 0; ch < mq::kAudioChannels; ++ch) {
    if (sound_[ch] && now - sound_at_[ch] >= s_->motion_hold * 1000LL) {
      sound_[ch] = false;
      emit(mq::sound(s_->prefix, ch, false, 0));
    }
  }
  if (now - recorder_at_ >= kHubRetryMs) {
    recorder_at_ = now;
    check_recorder();
  }
  if (now - system_at_ >= kSystemPeriodMs) {
    system_at_ = now;
    publish_system();
  }
  snapshots();
}

std::string snapshot_file(int camera) {
  return dv::sys_path("/tmp/mqttbridge_" + std::to_string(camera) + ".jpg");
}

// The cameras' pictures through snapget, which runs beside the loop: the
// hub's queue is never left waiting for snapbot.
void Bridge::snapshots() {
  for (const dv::ChildExit& e : snapget_.reap()) {
    for (int c = 0; c < mq::kCameras; ++c) {
      if (snapping_[c] != e.pid) continue;
      snapping_[c] = 0;
      std::string path = snapshot_file(c);
      // A failed snapget gets no read, but its file is still removed below.
      FILE* f = e.status == 0 ? std::fopen(path.c_str(), "rb") : nullptr;
      if (f != nullptr) {
        std::string jpeg;
        char buf[65536];
        size_t n;
        // A picture of 352 x 288 is far below this; more is no picture.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && jpeg.size() < (4u << 20)) {
          jpeg.append(buf, n);
        }
        std::fclose(f);
        // A picture is news only now: none are kept for a broker that is away.
        if (link_ == Link::kUp && !jpeg.empty() && jpeg.size() < (4u << 20)) {
          push({mq::image_topic(s_->prefix, c), std::move(jpeg), s_->retain});
        }
      }
      std::remove(path.c_str());
    }
  }
  int64_t now = dv::mono_ms();
  if (s_->snapshot_period <= 0 || now - snapped_at_ < s_->snapshot_period * 1000LL) return;
  snapped_at_ = now;
  for (int c = 0; c < mq::kCameras; ++c) {
    if ((s_->cameras & (1u << c)) == 0 || snapping_[c] != 0) continue;
    pid_t pid = snapget_.start_argv(
        {"snapget", "-f", snapshot_file(c), "-c", std::to_string(c), "-w", "352", "-h", "288"});
    if (pid > 0) snapping_[c] = pid;
  }
}

// Start, and a configuration reload: discovery for the cameras switched on,
// removal for the others, and their first states.
void Bridge::reload() {
  unsigned before = s_->cameras;
  if (!read_settings(s_)) {
    dv::log_msg("Can't read config\n");
    return;
  }
  if (s_->discovery) {
    mq::DiscoveryNames names{s_->prefix, s_->discovery_prefix, s_->client_id, s_->snapshot_url,
                             s_->snapshot_period > 0};
    for (mq::Message& m : mq::device_discovery(names)) emit(std::move(m));
    for (int c = 0; c < mq::kCameras; ++c) {
      bool on = (s_->cameras & (1u << c)) != 0;
      if (!on && (before & (1u << c)) == 0 && states_.empty()) continue;
      for (mq::Message& m : mq::camera_discovery(names, c, on)) emit(std::move(m));
    }
  }
  for (int c = 0; c < mq::kCameras; ++c) {
    if ((s_->cameras & (1u << c)) == 0) continue;
    if (!motion_known_[c]) set_motion(c, false, 0);
    if (!signal_known_[c]) set_signal(c, true);
    update_recording(c);
  }
  for (int i = 0; i < mq::kAlarmInputs; ++i) {
    if (!states_.count(mq::alarm_input(s_->prefix, i + 1, false).topic)) {
      emit(mq::alarm_input(s_->prefix, i + 1, alarm_[i]));
    }
  }
  update_general();
}

// A negative length is treated as 0. Parsing checks the topic, the payload and the cameras that
// are switched on. A record command is reported to statekeeper as the alarm input with the
// camera's number, so camera 2 reports STATE_SERIAL_INPUT_0 + 2. A text command runs msgsend.
void Bridge::command(const char* topic, const void* payload, int len) {
  mq::Command c;
  std::string why;
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  if (!mq::parse_command(s_->prefix, topic, payload, n, s_->cameras, &c, &why)) {
    dv::log_msg("Command refused on %s: %s\n", mq::printable(topic).c_str(), why.c_str());
    return;
  }
  if (c.kind == mq::Command::kRecord) {
    if (state_qid_ < 0) {
      dv::log_msg("Command refused on %s: no statekeeper\n", topic);
      return;
    }
    dv::log_msg("Command: camera %d event recording %s\n", c.camera, c.on ? "on" : "off");
    // As an alarm input would: the recorders start the camera's event time.
    state_report(state_qid_, STATE_KIND_RSEVENT, hub_.reply_qid,
                 STATE_SERIAL_INPUT_0 + static_cast<uint32_t>(c.camera), c.on ? 1 : 0, 0, 0,
                 {&g_stop, nullptr});
  } else if (c.kind == mq::Command::kText) {
    dv::log_msg("Command: text on stream %d\n", c.stream);
    // An argument list, no shell: the text is data.
    int rc = dv::run_argv({"msgsend", "-n", std::to_string(c.stream), "-s", c.text});
    if (rc != 0) dv::log_msg("msgsend failed (%d)\n", rc);
  }
}

}  // namespace

constexpr char kUsage[] =
    "usage: mqttbridge\n"
    "Publishes the recorder's events, states and cameras to the MQTT broker of\n"
    "[ mqttbridge ] in /etc/streams.ini, with Home Assistant discovery records.\n"
    "Takes no options; runs until SIGTERM or SIGINT, SIGHUP reloads.\n"
    "  --help  this text\n"
    "See mqttbridge(8).\n";

// The configuration is read once before the broker client is set up, then reload publishes the
// first discovery records and states. Each pass handles a pending reload, hub and statekeeper
// upkeep, up to 256 queue messages, timers, and then the broker's turn.
int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  install_signals();
  dv::log_open("mqttbridge");
  Settings s;
  if (!read_settings(&s)) {
    dv::log_msg("Can't read config\n");
    return -1;
  }
  mosquitto_lib_init();
  int rc = 0;
  {
    Bridge bridge(&s);
    if (!bridge.start_mqtt()) {
      rc = -1;
    } else {
      bridge.reload();
      while (!g_stop) {
        if (g_reload) {
          // The cameras switched on and the texts to look for; the broker's
          // address and login are kept until the next start.
          g_reload = 0;
          dv::log_msg("SIGHUP\n");
          bridge.reload();
        }
        if (!bridge.hub_ready()) bridge.try_hub(argv[0]);
        bridge.check_peers();
        // Everything that waits on the queue first, in bounded portions, so
        // the broker's turn comes often too.
        int taken = 0;
        while (taken < 256 && bridge.take_queue()) ++taken;
        bridge.tick();
        // Once the queue has given something, the broker's turn does not wait, so the queue is
        // checked again soon. Otherwise the turn waits up to 50 ms.
        bridge.mqtt_turn(taken > 0 ? 0 : 50);
      }
      bridge.finish();
    }
  }
  mosquitto_lib_cleanup();
  dv::log_close();
  return rc;
}
