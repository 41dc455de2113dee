// rtspd: the cameras' live video for standard players (VLC, ffplay, phone
// apps, home-automation hubs, other recorders) over RTSP, on GStreamer's RTSP
// server. No RTSP, RTP or SDP of our own: the library answers every request.
//
// rtspd is a hub consumer and a statekeeper client like the live server. A
// reader thread of its own waits on the own queue (a SysV queue cannot be
// watched beside sockets, and polling it costs wake-ups and latency); each
// frame notice of a camera is checked with the arena tracker, copied once out
// of the shared segment and handed to the camera's pipeline (the appsrcs
// take buffers from any thread). The GLib main loop serves RTSP and
// wakes the reader for its housekeeping. All clients of a camera share one
// pipeline (appsrc, the payloader of the camera's coding, no transcoding),
// so a frame is packetised once however many watch it. Clients that take the
// stream inside their RTSP connection (TCP) are sent to by rtspd itself
// (InterleavedSink), each from a queue of its own: one client's socket never
// holds up another, and a client whose queue grows loses whole frames up to
// the next key frame, never part of one.
//
// rtspd is one of the system's own live servers: it registers with
// statekeeper and connects to the hub as such (their places kept for the
// system, beside the viewers). While it has no place at either (refused,
// statekeeper not running or stopped, dropped) requests get 503 with
// Retry-After, and it tries again every housekeeping round by itself.
//
// The system's rules: the live-view schedule (state 21; outside it requests
// get 403 and running streams end), private cameras (only level 3 sees them;
// others get 404 as for a path that does not exist), digest logins against
// /etc/user.cfg with its levels (AUTH_ENABLE off: no login), and 503 for a
// camera without signal rather than a connection that waits for nothing.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/hubclient/arena_tracker.h"
#include "lib/hubclient/digest_reader.h"
#include "lib/hubclient/hub_client.h"
#include "lib/hubclient/hub_place.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/help.h"
#include "lib/platform/log.h"
#include "lib/platform/mono_clock.h"
#include "lib/platform/sysroot.h"
#include "lib/stateclient/state_client.h"
#include "rtspd/audio_track.h"
#include "rtspd/camera_paths.h"
#include "rtspd/frame_feed.h"
#include "rtspd/interleaved_sink.h"
#include "rtspd/jpeg_rtp.h"
#include "rtspd/rtsp_users.h"
#include "rtspd/udp_key_frame_start.h"

namespace {

namespace rt = dv::rtsp;

constexpr const char* kSection = "rtspd";
constexpr int kDefaultPort = 8554;
// Clients served at once (each with a thread of its own); one more is
// answered 503 with Retry-After until one of them leaves.
constexpr int kDefaultMaxClients = 64;
// Marks a client that holds one of the maxclients places.
constexpr const char* kAdmittedKey = "dv-admitted";
constexpr guint kHousekeepingMs = 2000;
// Told to clients refused while rtspd has no place at the hub or at
// statekeeper (a little more than one housekeeping round, after which it has
// tried again) and to clients beyond maxclients.
constexpr const char* kRetryAfter = "3";
// How long the reader waits for statekeeper's answer to a registration.
constexpr int kAnswerMs = 500;
// Wakes the reader thread out of its wait on the queue (housekeeping, stop).
constexpr int kWakeSignal = SIGUSR1;
// A camera that sent no picture for this long counts as without signal.
constexpr int64_t kSignalTimeoutMs = 3000;
// Producers may already be writing this far beyond the last notice.
constexpr int32_t kArenaAhead = 8 * HUB_VIDEO_REQUEST;
// What a client's queue (or a camera pipeline's input) may hold before the
// client (the pipeline) counts as behind.
constexpr uint64_t kQueueLimit = 1u << 20;
// The appsrc itself never drops (the gate decides first); this only bounds
// memory should the gate be wrong.
constexpr guint64 kAppsrcMax = 16u << 20;
// How far in the past a camera's pictures are placed (see push_to_feeds).
constexpr GstClockTime kSendLead = 250 * GST_MSECOND;
// Broken pictures are counted in the log at most this often.
constexpr int64_t kBrokenLogMs = 60000;

const char* const kRoleViewer = "viewer";  // levels 1 and 2
const char* const kRoleAll = "all";        // level 3 and above: private cameras too

// A camera's pipeline (one per path in use, shared by its clients): its
// appsrcs and what decides which frames go in.
struct Feed {
  int camera = 0;
  GstAppSrc* src = nullptr;    // owned reference
  GstAppSrc* audio = nullptr;  // owned reference; null without an audio track
  rt::FeedGate gate;
  bool have_base = false;
  GstClockTime base_running = 0;
  int64_t first_ms = 0;
  GstClockTime audio_next = 0;  // end of the last piece of audio sent
  GWeakRef media;                // the camera's pipeline the feed goes into
  Feed() { g_weak_ref_init(&media, nullptr); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() {
    g_weak_ref_clear(&media);
    if (src != nullptr) gst_object_unref(src);
    if (audio != nullptr) gst_object_unref(audio);
  }
};

// The line input as every camera's second track. Streams 16 (left) and 17
// (right) together make a stereo track when they run at the same rate; else
// the first that is on goes alone.
struct AudioSetup {
  int channels = 0;        // 0: no audio track
  int rate = 0;            // samples per second
  int channel_of[2] = {};  // of streams 16 and 17: 0, 1, or -1 (not sent)
  bool operator==(const AudioSetup&) const = default;
};

// The capture rate of an audio stream as camtap takes it: 22050 divided by
// a whole divisor; 0 when the stream is off.
int audio_rate(int stream) {
  ConfigHandle* h = ConfigOpen(HUB_CONFIG_FILE, 0);
  if (h == nullptr) return 0;
  char section[16];
  std::snprintf(section, sizeof section, "stream_%d", stream);
  int32_t rate = 0;
  const bool ok = ConfigGetInt(h, &rate, section, "rate") == 0 && rate > 0;
  ConfigClose(h);
  if (!ok) return 0;
  const int divisor = 22050 / rate;
  return divisor > 0 ? 22050 / divisor : 0;
}

struct Camera {
  bool on = false;
  bool mjpeg = false;
  bool is_private = false;
  std::string name;
  int fps = 0;
  bool signal = false;
  int64_t last_frame_ms = 0;  // monotonic
  std::string config;         // MPEG-4 configuration of the latest key frame
  int width = 0, height = 0;  // Motion-JPEG: of the latest picture
  bool rtp_tables = true;     // Motion-JPEG: a layout RTP JPEG can carry
  uint64_t jpeg_broken = 0;   // Motion-JPEG: pictures left out as broken
  int64_t jpeg_broken_logged_ms = 0;
  rt::FrameClock clock;
  GstRTSPMediaFactory* factory = nullptr;  // one reference held here
  std::vector<std::string> mounted;
};

struct Settings {
  int port = kDefaultPort;
  int maxclients = kDefaultMaxClients;
  std::string address = "0.0.0.0";
};

class Daemon {
 public:
  Daemon(const Settings& s, const char* argv0) : settings_(s), argv0_(argv0) {}
  bool start();
  void run() { g_main_loop_run(loop_); }
  void finish();
  void quit() { g_main_loop_quit(loop_); }

 private:
  static gboolean on_housekeeping(gpointer self);
  static gboolean on_end_streams(gpointer self);
  void reader_loop();
  void wake_reader();
  static void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer self);
  static void on_client_closed(GstRTSPClient*, gpointer self);
  static void on_setup_request(GstRTSPClient*, GstRTSPContext* ctx, gpointer self);
  static void on_play_request(GstRTSPClient*, GstRTSPContext* ctx, gpointer self);
  static GstRTSPStatusCode on_pre_play_request(GstRTSPClient*, GstRTSPContext* ctx, gpointer self);
  static void on_teardown_request(GstRTSPClient*, GstRTSPContext* ctx, gpointer self);
  static void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer self);
  static void on_media_unprepared(GstRTSPMedia* media, gpointer self);

  bool connect_hub();
  // connect_hub, and one log line when the hub refuses us (it has no room),
  // not repeated while it goes on refusing.
  bool try_hub();
  void drop_hub();
  // Registers with statekeeper as one of the system's live servers (reader
  // thread). first: log a missing statekeeper.
  void register_state(bool first);
  // Not registered (refused, statekeeper missing, stopped or it dropped us):
  // registers again. Registered: registers again only when statekeeper's
  // queue is another one (killed and started again, it knows nothing of us).
  void renew_registration();
  // statekeeper's own messages (answers, its stop); false for the others.
  bool handle_keeper_message(const StateMessage& m);
  bool read_digest(int32_t offset, int32_t size);
  void remount();
  void read_private();
  void reload_logins();
  // Takes what the queue holds, waiting for the first message until a wake.
  void read_queue();
  void handle_frame(const HubMessage& m, uint64_t stamp);
  void handle_audio(const HubMessage& m, uint64_t stamp);
  void push_audio(int camera, GstBuffer* pcm, size_t frames, int64_t start_ms);
  void set_live(bool allowed);

 public:
  // After the library has admitted a client to a camera (login, level,
  // private cameras): the system's own refusals, or OK. *retry: the refusal
  // is rtspd's own lack of a place (hub, statekeeper), worth a Retry-After.
  GstRTSPStatusCode check_request(GstRTSPContext* ctx, bool* retry);
  bool admit(GstRTSPClient* client);

 private:
  void push_to_feeds(const std::vector<std::shared_ptr<Feed>>& targets, int camera, GstBuffer* buf,
                     bool key, int64_t capture_ms);
  // A picture's fate by the re-coder's (or layout check's) answer: logs the
  // refusals and counts the broken; true when it may go.
  bool jpeg_usable(int camera, rt::JpegRecode r, const char* why,
                   const rt::RtpJpegPicture& picture);
  // The camera's clients now.
  std::vector<std::shared_ptr<Feed>> feeds_of(int camera);
  void hold_for_hand_over(int camera);
  GstCaps* caps_of(int camera);
  bool camera_has_signal(int camera) const;

  Settings settings_;
  const char* argv0_;
  GMainLoop* loop_ = nullptr;
  GstRTSPServer* server_ = nullptr;
  GstRTSPMountPoints* mounts_ = nullptr;
  std::string users_text_;
  bool users_read_ = false;

  // The hub connection, the tracker and the cameras' frame states belong to
  // the reader thread (after start()).
  std::thread reader_;
  volatile sig_atomic_t reader_stop_ = 0;
  std::atomic<bool> reader_done_{false};
  HubClient hub_;
  std::atomic<bool> hub_ready_{false};
  HubPlace hub_place_{"rtspd"};  // refused: asked again at the next housekeeping
  ArenaTracker tracker_;
  int state_qid_ = -1;
  // Where rtspd stands with statekeeper (Registration); the schedule counts
  // only once statekeeper has told it since the registration.
  enum Registration { kUnregistered, kRefused, kRegistered };
  std::atomic<int> registration_{kUnregistered};
  std::atomic<bool> schedule_known_{false};
  bool registered_ = false;  // statekeeper may know us: unregister at the end
  std::atomic<bool> live_allowed_{false};
  std::atomic<int> admitted_{0};  // clients holding a place (of maxclients)
  // Camera states that the clients' threads read (signal, coding).
  mutable std::mutex cams_mu_;

  Camera cams_[rt::kCameraCount];
  std::vector<rt::MountPath> paths_;

  std::mutex feeds_mu_;
  std::vector<std::shared_ptr<Feed>> feeds_;
  // UDP clients' pictures waiting for their camera's next key frame.
  rt::UdpKeyFrameStart udp_start_;
  // Kept for their capacity: the frame copied out of the hub, and the
  // re-coder's output.
  std::vector<uint8_t> frame_, jpeg_out_;

  // Audio: set from the digest and streams.ini; used by the main loop only
  // (the clients' threads read audio_ under cams_mu_ for their caps).
  AudioSetup audio_;
  rt::AudioTrack audio_track_;
  // The audio timed on each camera's own clock, the one its pictures are
  // timed on: the cameras' clocks may disagree by up to a second.
  rt::AudioClock audio_clocks_[rt::kCameraCount];
  std::vector<uint8_t> audio_block_, audio_pcm_;
};

Daemon* g_daemon = nullptr;
// Raised by kWakeSignal in the reader thread: ends its wait on the queue.
volatile sig_atomic_t g_reader_wake = 0;

void on_wake_signal(int) { g_reader_wake = 1; }

}  // namespace

// The library's authentication with the system's refusals after it: a
// client is first asked to log in (401) and hidden from private cameras
// (404), and only then told that live view is closed now (403) or that the
// camera has no signal (503), so nobody learns of a camera they may not see.
struct DvAuth {
  GstRTSPAuth parent;
};
struct DvAuthClass {
  GstRTSPAuthClass parent_class;
};
G_DEFINE_TYPE(DvAuth, dv_auth, GST_TYPE_RTSP_AUTH)

static gboolean dv_auth_check(GstRTSPAuth* auth, GstRTSPContext* ctx, const gchar* check) {
  if (!GST_RTSP_AUTH_CLASS(dv_auth_parent_class)->check(auth, ctx, check)) return FALSE;
  if (g_daemon == nullptr || std::strcmp(check, GST_RTSP_AUTH_CHECK_MEDIA_FACTORY_ACCESS) != 0) {
    return TRUE;
  }
  bool retry = false;
  const GstRTSPStatusCode code = g_daemon->check_request(ctx, &retry);
  if (code == GST_RTSP_STS_OK) return TRUE;
  // As the library answers its own refusals: the answer goes out here.
  gst_rtsp_message_init_response(ctx->response, code, gst_rtsp_status_as_text(code), ctx->request);
  if (retry) gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_RETRY_AFTER, kRetryAfter);
  gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
  return FALSE;
}

static void dv_auth_class_init(DvAuthClass* klass) {
  GST_RTSP_AUTH_CLASS(klass)->check = dv_auth_check;
}

static void dv_auth_init(DvAuth*) {}

namespace {

bool read_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

// The number after "-key=" in a digest's parameter text, or 0.
int param_int(const char* params, const char* key) {
  if (params == nullptr) return 0;
  std::string needle = std::string("-") + key + "=";
  const char* p = std::strstr(params, needle.c_str());
  return p != nullptr ? std::atoi(p + needle.size()) : 0;
}

bool Daemon::start() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  server_ = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server_, settings_.address.c_str());
  std::string port = std::to_string(settings_.port);
  gst_rtsp_server_set_service(server_, port.c_str());
  // Many players connecting at once (a wall of monitors, a hub starting)
  // wait in the kernel's queue instead of timing out on the library's 5.
  gst_rtsp_server_set_backlog(server_, 256);
  mounts_ = gst_rtsp_server_get_mount_points(server_);
  // Every client in a thread of its own: preparing a camera's pipeline
  // waits for its first key frame, and a reply may wait for the client's
  // socket; neither may hold up the hub's queue or the other clients.
  GstRTSPThreadPool* pool = gst_rtsp_server_get_thread_pool(server_);
  gst_rtsp_thread_pool_set_max_threads(pool, settings_.maxclients);
  g_object_unref(pool);
  g_signal_connect(server_, "client-connected", G_CALLBACK(on_client_connected), this);
  reload_logins();
  if (gst_rtsp_server_attach(server_, nullptr) == 0) {
    dv::log_msg("Can't listen on %s:%d\n", settings_.address.c_str(), settings_.port);
    return false;
  }
  dv::log_msg("Listening on %s:%d\n", settings_.address.c_str(), settings_.port);
  if (!try_hub()) dv::log_msg("No hub yet, trying again every %u ms\n", kHousekeepingMs);
  struct sigaction sa = {};
  sa.sa_handler = on_wake_signal;  // no SA_RESTART: the wait must end
  sigemptyset(&sa.sa_mask);
  sigaction(kWakeSignal, &sa, nullptr);
  reader_ = std::thread([this] { reader_loop(); });
  g_timeout_add(kHousekeepingMs, on_housekeeping, this);
  return true;
}

void Daemon::wake_reader() {
  if (reader_.joinable()) pthread_kill(reader_.native_handle(), kWakeSignal);
}

void Daemon::reader_loop() {
  while (!reader_stop_) {
    if (g_reader_wake) {
      g_reader_wake = 0;
      if (!hub_ready_) {
        try_hub();
      } else {
        renew_registration();
      }
    }
    if (!hub_ready_) {
      // Until the next housekeeping wake.
      while (!reader_stop_ && !g_reader_wake) usleep(50000);
      continue;
    }
    read_queue();
  }
  reader_done_ = true;
}

void Daemon::finish() {
  reader_stop_ = 1;
  // A wake can come just before the wait begins and be lost: wake it until
  // it has ended.
  while (reader_.joinable() && !reader_done_) {
    wake_reader();
    usleep(20000);
  }
  if (reader_.joinable()) reader_.join();
  if (server_ != nullptr) {
    gst_rtsp_server_client_filter(
        server_, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
        nullptr);
  }
  drop_hub();
  {
    std::lock_guard<std::mutex> lock(feeds_mu_);
    feeds_.clear();
  }
  udp_start_.clear();
  for (Camera& c : cams_) {
    if (c.factory != nullptr) g_object_unref(c.factory);
    c.factory = nullptr;
  }
  if (mounts_ != nullptr) g_object_unref(mounts_);
  if (server_ != nullptr) g_object_unref(server_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

bool Daemon::connect_hub() {
  if (hub_open(&hub_) != 0) return false;
  if (hub_create_reply_queue(&hub_, argv0_) < 0) {
    dv::log_msg("fail: \"%s\"", std::strerror(errno));
    drop_hub();
    return false;
  }
  register_state(true);
  int32_t offset = 0, size = 0;
  if (hub_request_shm(&hub_, true) != HUB_OK ||
      hub_request_config(&hub_, &offset, &size) != HUB_OK) {
    dv::log_msg("Can't reach the hub: %s\n", std::strerror(errno));
    drop_hub();
    return false;
  }
  arena_tracker_init(&tracker_, hub_.shm_size, kArenaAhead);
  if (!read_digest(offset, size)) {
    drop_hub();
    return false;
  }
  if (hub_place_join(&hub_, &hub_place_) != HUB_OK) {
    drop_hub();
    return false;
  }
  hub_ready_ = true;
  dv::log_msg("Connected to the hub\n");
  return true;
}

bool Daemon::try_hub() {
  const bool was_refused = hub_place_.refused;
  if (connect_hub()) return true;
  if (hub_place_.refused && !was_refused) {
    dv::log_msg("Refused by the hub (no room): answering 503 and trying again every %u ms\n",
                kHousekeepingMs);
  }
  return false;
}

void Daemon::register_state(bool first) {
  const int before = registration_;
  schedule_known_ = false;
  state_qid_ = state_open();
  if (state_qid_ < 0) {
    registration_ = kUnregistered;
    if (first || before == kRegistered) {
      dv::log_msg("Can't get_state_id");
      dv::log_msg("No statekeeper: answering 503 and trying again every %u ms\n", kHousekeepingMs);
    }
    return;
  }
  const int r =
      state_register_as(state_qid_, STATE_CLASS_ONLINE, hub_.reply_qid, true, kAnswerMs, {});
  if (r < 0) {
    registration_ = kUnregistered;
    if (first) dv::log_msg("Can't connect to statekeeper");
    return;
  }
  registered_ = true;
  if (r != STATE_ADMITTED) {
    registration_ = kRefused;
    if (before != kRefused) {
      dv::log_msg("Refused by statekeeper (%s): answering 503 and trying again every %u ms\n",
                  r == STATE_REFUSED_FULL ? "no room" : "refused", kHousekeepingMs);
    }
    return;
  }
  registration_ = kRegistered;
  dv::log_msg("Registered with statekeeper\n");
}

void Daemon::renew_registration() {
  if (registration_ == kRegistered && state_open() == state_qid_) return;
  register_state(false);
}

bool Daemon::handle_keeper_message(const StateMessage& m) {
  if (state_is_dropped(m)) {
    dv::log_msg("Dropped by statekeeper, registering again\n");
    registration_ = kUnregistered;
    register_state(false);
    return true;
  }
  if (m.type == STATE_MSG_REGISTER_ANSWER) {
    // A late answer (the wait for it had ended): a refusal still counts.
    if (m.kind == STATE_CLASS_ONLINE && m.value != STATE_ADMITTED) {
      registration_ = kRefused;
      dv::log_msg("Refused by statekeeper: answering 503 and trying again every %u ms\n",
                  kHousekeepingMs);
    }
    return true;
  }
  if (m.type == STATE_MSG_UNREGISTER && m.reply_id == state_qid_) {
    dv::log_msg("statekeeper has stopped: answering 503 until it is back\n");
    registration_ = kUnregistered;
    registered_ = false;
    state_qid_ = -1;
    return true;
  }
  return false;
}

void Daemon::drop_hub() {
  // Keeps errno for the caller's log line.
  const int e = errno;
  if (registered_) state_unregister(state_qid_, hub_.reply_qid);
  registered_ = false;
  registration_ = kUnregistered;
  hub_close(&hub_);
  hub_ready_ = false;
  errno = e;
}

bool Daemon::read_digest(int32_t offset, int32_t size) {
  const uint8_t* p = hub_digest_ptr(&hub_, offset, size);
  if (p == nullptr) return false;
  // The hub rewrites a half two reloads later: work on a copy.
  std::vector<uint8_t> copy(p, p + size);
  DigestReader r;
  if (digest_reader_open(&r, copy.data(), copy.size()) != 0) {
    dv::log_msg("Broken configuration digest\n");
    return false;
  }
  bool on[rt::kCameraCount] = {};
  bool audio_on[2] = {};
  std::unique_lock<std::mutex> lock(cams_mu_);
  DigestStream s;
  while (digest_next_stream(&r, &s) == 1) {
    if ((s.number == HUB_STREAM_AUDIO_LEFT || s.number == HUB_STREAM_AUDIO_RIGHT) &&
        (s.type & T_AUDIO) != 0) {
      audio_on[s.number - HUB_STREAM_AUDIO_LEFT] = true;
    }
    if (s.number < 0 || s.number >= rt::kCameraCount || (s.type & T_VIDEO) == 0) continue;
    Camera& c = cams_[s.number];
    on[s.number] = true;
    const bool mjpeg = std::strcmp(s.codec, "mjpeg") == 0;
    if (c.on && c.mjpeg != mjpeg) c.config.clear();
    c.mjpeg = mjpeg;
    c.name = s.name != nullptr ? s.name : "";
    c.fps = param_int(s.params, "fps");
  }
  for (int n = 0; n < rt::kCameraCount; ++n) cams_[n].on = on[n];
  lock.unlock();
  AudioSetup audio;
  audio.channel_of[0] = audio.channel_of[1] = -1;
  const int rates[2] = {audio_on[0] ? audio_rate(HUB_STREAM_AUDIO_LEFT) : 0,
                        audio_on[1] ? audio_rate(HUB_STREAM_AUDIO_RIGHT) : 0};
  for (int i = 0; i < 2; ++i) {
    if (rates[i] <= 0 || (audio.channels > 0 && rates[i] != audio.rate)) continue;
    audio.rate = rates[i];
    audio.channel_of[i] = audio.channels++;
  }
  if (!(audio == audio_)) {
    // The clocks run on: a new rate starts where the old one ended.
    audio_track_.reset(audio.channels);
    if (audio.channels > 0) {
      dv::log_msg("Audio: %s, %d Hz, 16-bit PCM (L16)\n", audio.channels == 2 ? "stereo" : "mono",
                  audio.rate);
    }
    lock.lock();
    audio_ = audio;
    lock.unlock();
  }
  read_private();
  remount();
  return true;
}

// Private cameras are read where the live server reads them: streams.ini.
void Daemon::read_private() {
  for (Camera& c : cams_) c.is_private = false;
  ConfigHandle* h = ConfigOpen(HUB_CONFIG_FILE, 0);
  if (h == nullptr) return;
  for (int n = 0; n < rt::kCameraCount; ++n) {
    char section[16];
    std::snprintf(section, sizeof section, "stream_%d", n);
    int32_t priv = 0;
    cams_[n].is_private = ConfigGetInt(h, &priv, section, "private") == 0 && priv != 0;
  }
  ConfigClose(h);
}

void Daemon::remount() {
  for (Camera& c : cams_) {
    for (const std::string& p : c.mounted) gst_rtsp_mount_points_remove_factory(mounts_, p.c_str());
    c.mounted.clear();
  }
  std::vector<rt::CameraEntry> entries;
  for (int n = 0; n < rt::kCameraCount; ++n) {
    if (cams_[n].on) entries.push_back({n, cams_[n].name});
  }
  paths_ = rt::mount_paths(entries);
  for (int n = 0; n < rt::kCameraCount; ++n) {
    Camera& c = cams_[n];
    if (!c.on) continue;
    if (c.factory == nullptr) {
      c.factory = gst_rtsp_media_factory_new();
      gst_rtsp_media_factory_set_shared(c.factory, TRUE);
      g_object_set_data(G_OBJECT(c.factory), "camera", GINT_TO_POINTER(n));
      g_signal_connect(c.factory, "media-configure", G_CALLBACK(on_media_configure), this);
      gst_rtsp_media_factory_add_role(c.factory, kRoleAll, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                      G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                      G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    // Private cameras do not exist for viewers below level 3.
    gst_rtsp_media_factory_add_role(c.factory, kRoleViewer, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                    G_TYPE_BOOLEAN, c.is_private ? FALSE : TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN,
                                    c.is_private ? FALSE : TRUE, nullptr);
    // A track that no client of the pipeline has set up (a player that
    // takes the pictures only) has nothing behind its payloader until one
    // does: the payloader answers "not linked", and an appsrc told so stops
    // the whole pipeline with an error, which fails every client of the
    // camera (503 to their SETUP and PLAY) and leaves the broken pipeline
    // to those who come next. The tee in front of each payloader takes that
    // answer as delivered: what nobody takes is dropped.
    // max-ptime 0: every buffer that comes flushes what rtpmp4vpay holds
    // (see push_to_feeds).
    std::string launch = "( appsrc name=src0 ! tee allow-not-linked=true ! ";
    launch += c.mjpeg ? "rtpjpegpay name=pay0 pt=26"
                      : "rtpmp4vpay name=pay0 pt=96 config-interval=0 max-ptime=0";
    // The audio as 16-bit PCM: every player knows L16, none the system's
    // headerless ADPCM blocks.
    if (audio_.channels > 0) {
      launch += " appsrc name=src1 ! tee allow-not-linked=true ! rtpL16pay name=pay1 pt=97";
    }
    launch += " )";
    gst_rtsp_media_factory_set_launch(c.factory, launch.c_str());
  }
  for (const rt::MountPath& m : paths_) {
    Camera& c = cams_[m.camera];
    // The library matches the path as the client wrote it or decoded,
    // depending on its version: both forms lead to the camera.
    std::string decoded;
    std::vector<std::string> forms{m.path};
    if (rt::path_unescape(std::string_view(m.path).substr(1), &decoded) &&
        "/" + decoded != m.path) {
      forms.push_back("/" + decoded);
    }
    for (const std::string& f : forms) {
      gst_rtsp_mount_points_add_factory(mounts_, f.c_str(),
                                        GST_RTSP_MEDIA_FACTORY(g_object_ref(c.factory)));
      c.mounted.push_back(f);
    }
  }
  for (int n = 0; n < rt::kCameraCount; ++n) {
    if (!cams_[n].on) continue;
    dv::log_msg("Camera %d: rtsp://%s:%d%s (%s)%s\n", n, settings_.address.c_str(), settings_.port,
                rt::camera_number_path(n).c_str(), cams_[n].mjpeg ? "Motion-JPEG" : "MPEG-4",
                cams_[n].is_private ? " private" : "");
  }
}

void Daemon::reload_logins() {
  std::string text;
  bool ok = read_file(dv::sys_path("/etc/user.cfg"), &text);
  if (users_read_ && ok && text == users_text_) return;
  users_read_ = true;
  users_text_ = ok ? text : std::string();
  rt::RtspLogins logins = rt::read_logins(ok ? text.c_str() : nullptr);
  if (!ok) dv::log_msg("Can't read /etc/user.cfg");
  GstRTSPAuth* auth = GST_RTSP_AUTH(g_object_new(dv_auth_get_type(), nullptr));
  if (!logins.auth_on) {
    GstRTSPToken* all =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRoleAll, nullptr);
    gst_rtsp_auth_set_default_token(auth, all);
    gst_rtsp_token_unref(all);
  } else {
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    for (const rt::RtspUser& u : logins.users) {
      GstRTSPToken* t = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING,
                                           u.level >= 3 ? kRoleAll : kRoleViewer, nullptr);
      gst_rtsp_auth_add_digest(auth, u.name.c_str(), u.password.c_str(), t);
      gst_rtsp_token_unref(t);
    }
  }
  gst_rtsp_server_set_auth(server_, auth);
  g_object_unref(auth);
  dv::log_msg("Logins: %s, %zu users\n", logins.auth_on ? "digest" : "off", logins.users.size());
}

gboolean Daemon::on_housekeeping(gpointer self) {
  Daemon* d = static_cast<Daemon*>(self);
  // The reader renews the registration or connects to the hub again.
  d->wake_reader();
  d->reload_logins();
  return G_SOURCE_CONTINUE;
}

void Daemon::read_queue() {
  if (!hub_ready_) return;
  struct Taken {
    bool is_state;
    StateMessage state;
    HubMessage notice;
    uint64_t stamp;
  };
  // Everything queued first, so the tracker knows how far the writers are
  // before any payload is judged.
  std::vector<Taken> taken;
  const dv::StopFlags wake{&g_reader_wake, &reader_stop_};
  for (int i = 0; i < 4096; ++i) {
    Taken t{};
    MixedWire raw{};
    size_t size = 0;
    // The first message is waited for; the rest is what is queued by then.
    StateRecvResult r =
        state_recv(hub_.reply_qid, &t.state, &raw, &size, i == 0 ? 0 : IPC_NOWAIT, wake);
    if (r == STATE_RECV_NONE) break;
    if (r == STATE_RECV_ERROR) {
      if (errno == EINTR) break;
      dv::log_msg("Lost the hub: %s\n", std::strerror(errno));
      drop_hub();
      return;
    }
    if (r == STATE_RECV_STATE) {
      t.is_state = true;
    } else if (size == HUB_BODY_SIZE) {
      hub_decode_body(raw.mtype, raw.body, &t.notice);
      t.stamp = arena_observe(&tracker_, t.notice);
    } else {
      continue;
    }
    taken.push_back(t);
  }
  for (const Taken& t : taken) {
    if (t.is_state) {
      if (handle_keeper_message(t.state)) continue;
      if (t.state.type == STATE_MSG_STATE && t.state.state == STATE_SCHEDULE) {
        set_live(t.state.value != 0);
        schedule_known_ = true;
      }
      continue;
    }
    const HubMessage& m = t.notice;
    if (hub_is_connect_answer(m)) {
      // A late answer to our connect: a refusal still counts.
      if (m.size != HUB_ADMITTED) {
        dv::log_msg("Refused by the hub: answering 503 and trying again every %u ms\n",
                    kHousekeepingMs);
        drop_hub();
        return;
      }
      continue;
    }
    if (hub_is_dropped_notice(m)) {
      int32_t offset = 0, size = 0;
      if (hub_reconnect(&hub_, &offset, &size) != HUB_OK) {
        dv::log_msg("Lost the hub: %s\n", std::strerror(errno));
        drop_hub();
        return;
      }
      std::lock_guard<std::mutex> lock(feeds_mu_);
      for (auto& f : feeds_) f->gate.lose();
      continue;
    }
    if (m.type == SHM_MSG_RELOAD_NOTICE) {
      read_digest(m.offset, m.size);
      continue;
    }
    if (hub_kind(m.type) != SHM_MSG_TYPE_ACK_MEM) continue;
    const int stream = hub_stream(m.type);
    if (stream == HUB_STREAM_AUDIO_LEFT || stream == HUB_STREAM_AUDIO_RIGHT) {
      handle_audio(m, t.stamp);
    } else {
      handle_frame(m, t.stamp);
    }
  }
}

void Daemon::handle_frame(const HubMessage& m, uint64_t stamp) {
  const int camera = hub_stream(m.type);
  if (camera >= rt::kCameraCount || !cams_[camera].on) return;
  Camera& c = cams_[camera];
  const bool was_ready = camera_has_signal(camera);
  if (m.size == 0) {
    // An empty video frame is the capture's word for "no signal".
    if (was_ready) dv::log_msg("Camera %d: no signal\n", camera);
    std::lock_guard<std::mutex> lock(cams_mu_);
    c.signal = false;
    return;
  }
  if (m.size < 0) return;
  // The notice alone tells the clock, also for a frame whose bytes the
  // writer overran: the group it starts must not be missed.
  // Every Motion-JPEG picture is a key frame, but its time code runs on
  // within the group like any other: the group starts at frame 0.
  const int64_t capture_ms =
      c.clock.stamp_ms(static_cast<uint32_t>(m.gop_time), m.time_code, m.frame_no == 0);
  if (stamp == kArenaNoStamp || !arena_intact(&tracker_, stamp)) return;
  const uint8_t* p = hub_payload(&hub_, m);
  if (p == nullptr) return;
  const bool key = c.mjpeg || m.frame_no == 0;
  // Copied once into a buffer kept for that; every look at the frame (its
  // coding, the re-coding, the clients' copy) reads the copy.
  frame_.assign(p, p + m.size);
  // The copy counts only if the writer cannot have reached those bytes while
  // it was made; the tracker is as new as the notices taken this pass.
  if (!arena_intact(&tracker_, stamp)) return;
  // A camera nobody watches is only looked at (signal, size, coding, clock):
  // its Motion-JPEG pictures are not re-coded, the costliest work here.
  const std::vector<std::shared_ptr<Feed>> targets = feeds_of(camera);
  rt::RtpJpegPicture picture;
  if (c.mjpeg) {
    const char* why = "";
    // Re-coded once here for every client of the camera.
    const rt::JpegRecode r =
        targets.empty()
            ? rt::jpeg_rtp_layout(frame_.data(), frame_.size(), &picture, &why)
            : rt::jpeg_recode_standard(frame_.data(), frame_.size(), &jpeg_out_, &picture, &why);
    if (!jpeg_usable(camera, r, why, picture)) return;
  }
  audio_clocks_[camera].on_video(capture_ms);
  std::unique_lock<std::mutex> lock(cams_mu_);
  if (c.mjpeg) {
    c.width = picture.width;
    c.height = picture.height;
    c.rtp_tables = true;
  } else if (key) {
    std::string_view cfg = rt::mp4v_config(frame_.data(), frame_.size());
    if (!cfg.empty()) c.config.assign(cfg);
  }
  c.signal = true;
  c.last_frame_ms = dv::mono_ms();
  lock.unlock();
  // Ready once a player can be told the coding (size, configuration).
  if (!was_ready && camera_has_signal(camera)) dv::log_msg("Camera %d: signal\n", camera);
  if (targets.empty()) return;
  const std::vector<uint8_t>& bytes = c.mjpeg ? jpeg_out_ : frame_;
  GstBuffer* buf = gst_buffer_new_memdup(bytes.data(), bytes.size());
  if (!key) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  // UDP clients that wait for a key frame take the stream from this one.
  if (key) udp_start_.release(camera);
  push_to_feeds(targets, camera, buf, key, capture_ms);
  gst_buffer_unref(buf);
}

void Daemon::handle_audio(const HubMessage& m, uint64_t stamp) {
  const int channel = audio_.channel_of[hub_stream(m.type) - HUB_STREAM_AUDIO_LEFT];
  if (channel < 0 || m.size <= 0 || stamp == kArenaNoStamp || !arena_intact(&tracker_, stamp)) {
    return;
  }
  const uint8_t* p = hub_payload(&hub_, m);
  if (p == nullptr) return;
  audio_block_.assign(p, p + m.size);
  if (!arena_intact(&tracker_, stamp)) return;
  audio_track_.add_block(channel, (m.type & SHM_MSG_FLAG_KEY) != 0, audio_block_.data(),
                         audio_block_.size());
  const size_t frames = audio_track_.take(&audio_pcm_);
  if (frames == 0) return;
  GstBuffer* buf = nullptr;
  for (int camera = 0; camera < rt::kCameraCount; ++camera) {
    // Timed on the camera's clock: nothing to send before its first picture.
    const int64_t start_ms = audio_clocks_[camera].stamp_ms(frames, audio_.rate);
    if (start_ms == rt::AudioClock::kLeftOut) continue;
    if (buf == nullptr) buf = gst_buffer_new_memdup(audio_pcm_.data(), audio_pcm_.size());
    push_audio(camera, buf, frames, start_ms);
  }
  if (buf != nullptr) gst_buffer_unref(buf);
}

void Daemon::push_audio(int camera, GstBuffer* pcm, size_t frames, int64_t start_ms) {
  std::vector<std::shared_ptr<Feed>> targets;
  {
    std::lock_guard<std::mutex> lock(feeds_mu_);
    for (auto& f : feeds_) {
      if (f->camera == camera && f->audio != nullptr) targets.push_back(f);
    }
  }
  if (targets.empty()) return;
  const GstClockTime duration =
      gst_util_uint64_scale(frames, GST_SECOND, static_cast<guint64>(audio_.rate));
  for (auto& f : targets) {
    // A pipeline's audio starts with its first picture; one that does not
    // keep up loses whole pieces, as it loses whole pictures.
    if (!f->have_base || start_ms < f->first_ms) continue;
    if (gst_app_src_get_current_level_bytes(f->audio) > kQueueLimit) continue;
    uint64_t pts =
        f->base_running + static_cast<GstClockTime>(start_ms - f->first_ms) * GST_MSECOND;
    if (!rt::place_after(&pts, duration, &f->audio_next)) continue;
    GstBuffer* out = gst_buffer_copy(pcm);  // shares the bytes, own times
    GST_BUFFER_PTS(out) = pts;
    GST_BUFFER_DTS(out) = GST_BUFFER_PTS(out);
    GST_BUFFER_DURATION(out) = duration;
    gst_app_src_push_buffer(f->audio, out);
  }
}

bool Daemon::jpeg_usable(int camera, rt::JpegRecode r, const char* why,
                         const rt::RtpJpegPicture& picture) {
  Camera& c = cams_[camera];
  if (r == rt::JpegRecode::kUnsupported) {
    bool was = true;
    {
      std::lock_guard<std::mutex> lock(cams_mu_);
      was = c.rtp_tables;
      c.rtp_tables = false;
    }
    if (was) {
      dv::log_msg(
          "Camera %d: its pictures cannot go as RTP JPEG (%s, luminance %dx%d): only "
          "4:2:2 and 4:2:0\n",
          camera, why, picture.h_sampling, picture.v_sampling);
    }
    return false;
  }
  if (r != rt::JpegRecode::kOk) {
    // A broken picture is left out; its clients wait for the next one.
    ++c.jpeg_broken;
    const int64_t now = dv::mono_ms();
    if (c.jpeg_broken == 1 || now - c.jpeg_broken_logged_ms >= kBrokenLogMs) {
      dv::log_msg("Camera %d: broken picture left out (%s), %llu so far\n", camera, why,
                  static_cast<unsigned long long>(c.jpeg_broken));
      c.jpeg_broken_logged_ms = now;
    }
    return false;
  }
  return true;
}

namespace {

// Long enough for the client that asked to prepare the pipeline itself,
// even when it gets little processor time.
constexpr guint kHandOverHoldMs = 1000;
constexpr char kPreparedOnce[] = "dv-prepared-once";

gboolean release_hand_over_hold(gpointer media) {
  gst_rtsp_media_unprepare(GST_RTSP_MEDIA(media));
  g_object_unref(media);
  return G_SOURCE_REMOVE;
}

void on_prepared_once(GstRTSPMedia* media, gpointer) {
  g_object_set_data(G_OBJECT(media), kPreparedOnce, GINT_TO_POINTER(1));
}

}  // namespace

// The library hands a new client the camera's cached pipeline even while
// the last client's leaving takes it down, or once it is down, and then
// answers that client 503 ("media was not unprepared", "can not reuse
// media"). A client leaves at any moment, so a look at the pipeline's state
// would leave a window. Instead every running pipeline of the camera gets
// one more holder before the library looks it up, for a second: no leaving
// client can take it down before the new one holds it too. One being taken
// down is waited for (a few milliseconds; its feed goes once the library
// has forgotten it, see on_media_unprepared), and then a new one comes.
void Daemon::hold_for_hand_over(int camera) {
  constexpr int kWaitMs = 2000, kStepMs = 2;
  for (int ms = 0; ms < kWaitMs; ms += kStepMs) {
    bool busy = false;
    for (const auto& f : feeds_of(camera)) {
      auto* media = static_cast<GstRTSPMedia*>(g_weak_ref_get(&f->media));
      if (media == nullptr) continue;
      switch (gst_rtsp_media_get_status(media)) {
        case GST_RTSP_MEDIA_STATUS_PREPARED:
          if (gst_rtsp_media_prepare(media, nullptr)) {
            g_timeout_add(kHandOverHoldMs, release_hand_over_hold, g_object_ref(media));
          } else {
            busy = true;  // its last client left just now
          }
          break;
        case GST_RTSP_MEDIA_STATUS_UNPREPARED:
          // New and not yet prepared is fine; down is not.
          busy = busy || g_object_get_data(G_OBJECT(media), kPreparedOnce) != nullptr;
          break;
        case GST_RTSP_MEDIA_STATUS_PREPARING:
          break;
        default:
          busy = true;
          break;
      }
      g_object_unref(media);
    }
    if (!busy) return;
    g_usleep(kStepMs * 1000);
  }
}

std::vector<std::shared_ptr<Feed>> Daemon::feeds_of(int camera) {
  std::vector<std::shared_ptr<Feed>> out;
  std::lock_guard<std::mutex> lock(feeds_mu_);
  for (const auto& f : feeds_) {
    if (f->camera == camera) out.push_back(f);
  }
  return out;
}

void Daemon::push_to_feeds(const std::vector<std::shared_ptr<Feed>>& targets, int camera,
                           GstBuffer* buf, bool key, int64_t capture_ms) {
  // rtpmp4vpay sends a picture only when the next buffer comes (it looks
  // for the next picture's start); an empty buffer behind each picture
  // sends it now instead of a frame interval later (with max-ptime 0).
  const bool kick = !cams_[camera].mjpeg;
  for (auto& f : targets) {
    const uint64_t queued = gst_app_src_get_current_level_bytes(f->src);
    if (f->gate.decide(key, queued, kQueueLimit) != rt::FeedGate::Action::kPush) continue;
    if (!f->have_base) {
      // The pipeline's timeline starts kSendLead before its present
      // running time; later frames are placed by their capture
      // times. The library's sinks wait for each packet's time (some tens
      // of milliseconds behind the running time): a picture placed in the
      // past goes out at once, and its times still tell the player when it
      // was captured.
      f->have_base = true;
      f->first_ms = capture_ms;
      f->base_running = 0;
      GstClock* clock = gst_element_get_clock(GST_ELEMENT(f->src));
      if (clock != nullptr) {
        GstClockTime now = gst_clock_get_time(clock);
        GstClockTime base = gst_element_get_base_time(GST_ELEMENT(f->src));
        if (now > base + kSendLead) f->base_running = now - base - kSendLead;
        gst_object_unref(clock);
      }
    }
    GstBuffer* out = gst_buffer_copy(buf);  // shares the bytes, own times
    const int64_t offset_ms = capture_ms > f->first_ms ? capture_ms - f->first_ms : 0;
    GST_BUFFER_PTS(out) = f->base_running + static_cast<GstClockTime>(offset_ms) * GST_MSECOND;
    GST_BUFFER_DTS(out) = GST_BUFFER_PTS(out);
    if (!kick) {
      gst_app_src_push_buffer(f->src, out);
      continue;
    }
    // Picture and empty buffer as one list: one hand-over to the pipeline's
    // streaming thread.
    GstBuffer* empty = gst_buffer_new();
    GST_BUFFER_PTS(empty) = GST_BUFFER_DTS(empty) = GST_BUFFER_PTS(out);
    GstBufferList* list = gst_buffer_list_new_sized(2);
    gst_buffer_list_add(list, out);
    gst_buffer_list_add(list, empty);
    gst_app_src_push_buffer_list(f->src, list);
  }
}

GstCaps* Daemon::caps_of(int camera) {
  std::lock_guard<std::mutex> lock(cams_mu_);
  const Camera& c = cams_[camera];
  GstCaps* caps;
  if (c.mjpeg) {
    // The payloader needs the size up front; pictures carry it too.
    caps = gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, c.width, "height", G_TYPE_INT,
                               c.height, nullptr);
  } else {
    caps = gst_caps_new_simple("video/mpeg", "mpegversion", G_TYPE_INT, 4, "systemstream",
                               G_TYPE_BOOLEAN, FALSE, nullptr);
    if (!c.config.empty()) {
      GstBuffer* cfg = gst_buffer_new_memdup(c.config.data(), c.config.size());
      gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, cfg, nullptr);
      gst_buffer_unref(cfg);
    }
  }
  if (c.fps > 0) gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, c.fps, 1, nullptr);
  return caps;
}

void Daemon::on_media_configure(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer self) {
  Daemon* d = static_cast<Daemon*>(self);
  const int camera = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(factory), "camera"));
  GstElement* element = gst_rtsp_media_get_element(media);
  GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src0");
  gst_object_unref(element);
  if (src == nullptr) return;
  GstCaps* caps = d->caps_of(camera);
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block",
               FALSE, "max-bytes", kAppsrcMax, "min-latency", static_cast<gint64>(0), "caps", caps,
               nullptr);
  gst_caps_unref(caps);
  auto feed = std::make_shared<Feed>();
  feed->camera = camera;
  feed->src = GST_APP_SRC(src);
  element = gst_rtsp_media_get_element(media);
  GstElement* audio = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src1");
  gst_object_unref(element);
  if (audio != nullptr) {
    AudioSetup a;
    {
      std::lock_guard<std::mutex> lock(d->cams_mu_);
      a = d->audio_;
    }
    GstCaps* acaps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16BE", "layout",
                                         G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT,
                                         a.rate > 0 ? a.rate : 11025, "channels", G_TYPE_INT,
                                         a.channels > 0 ? a.channels : 1, nullptr);
    g_object_set(audio, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block",
                 FALSE, "max-bytes", kAppsrcMax, "min-latency", static_cast<gint64>(0), "caps",
                 acaps, nullptr);
    gst_caps_unref(acaps);
    feed->audio = GST_APP_SRC(audio);
  }
  g_weak_ref_set(&feed->media, media);
  g_object_set_data(G_OBJECT(media), "feed", feed.get());
  g_object_set_data(G_OBJECT(media), "camera", GINT_TO_POINTER(camera));
  d->udp_start_.watch(media);
  g_signal_connect(media, "prepared", G_CALLBACK(on_prepared_once), nullptr);
  // After the library's own handler: once the feed has gone, the library
  // no longer hands the pipeline out.
  g_signal_connect_after(media, "unprepared", G_CALLBACK(on_media_unprepared), self);
  std::lock_guard<std::mutex> lock(d->feeds_mu_);
  d->feeds_.push_back(feed);
}

void Daemon::on_media_unprepared(GstRTSPMedia* media, gpointer self) {
  Daemon* d = static_cast<Daemon*>(self);
  void* key = g_object_get_data(G_OBJECT(media), "feed");
  g_object_set_data(G_OBJECT(media), "feed", nullptr);
  std::lock_guard<std::mutex> lock(d->feeds_mu_);
  for (size_t i = 0; i < d->feeds_.size(); ++i) {
    if (d->feeds_[i].get() != key) continue;
    dv::log_msg("Camera %d: its last client has gone (%llu frames in, %llu left out)\n",
                d->feeds_[i]->camera, static_cast<unsigned long long>(d->feeds_[i]->gate.pushed()),
                static_cast<unsigned long long>(d->feeds_[i]->gate.dropped()));
    d->feeds_.erase(d->feeds_.begin() + static_cast<long>(i));
    break;
  }
}

void Daemon::on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer self) {
  g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), self);
  g_signal_connect(client, "setup-request", G_CALLBACK(on_setup_request), self);
  g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), self);
  g_signal_connect(client, "pre-play-request", G_CALLBACK(on_pre_play_request), self);
  g_signal_connect(client, "teardown-request", G_CALLBACK(on_teardown_request), self);
}

void Daemon::on_setup_request(GstRTSPClient* client, GstRTSPContext* ctx, gpointer self) {
  // Once the transport is agreed: a TCP client's packets go through its own
  // sink (UDP clients are served by the pipeline's sockets).
  Daemon* d = static_cast<Daemon*>(self);
  if (ctx->trans == nullptr || ctx->stream == nullptr || ctx->media == nullptr) return;
  const GstRTSPTransport* t = gst_rtsp_stream_transport_get_transport(ctx->trans);
  if (t == nullptr || t->lower_transport != GST_RTSP_LOWER_TRANS_TCP) return;
  const int camera = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx->media), "camera"));
  if (camera < 0 || camera >= rt::kCameraCount) return;
  bool mjpeg = false;
  {
    std::lock_guard<std::mutex> lock(d->cams_mu_);
    mjpeg = d->cams_[camera].mjpeg;
  }
  auto sink = rt::InterleavedSink::of_client(client, camera, mjpeg, kQueueLimit);
  if (sink == nullptr) {
    dv::log_msg("Camera %d: can't take over a client's socket\n", camera);
    return;
  }
  sink->attach(ctx->trans, gst_rtsp_stream_get_index(ctx->stream) == 0);
}

void Daemon::on_play_request(GstRTSPClient* client, GstRTSPContext*, gpointer) {
  if (auto sink = rt::InterleavedSink::find(client)) sink->start();
}

// A UDP client joining a playing camera starts at its next key frame
// (UdpKeyFrameStart); its sound starts at once.
GstRTSPStatusCode Daemon::on_pre_play_request(GstRTSPClient* client, GstRTSPContext* ctx,
                                              gpointer self) {
  if (ctx->sessmedia == nullptr) return GST_RTSP_STS_OK;
  GstRTSPMedia* media = gst_rtsp_session_media_get_media(ctx->sessmedia);
  const int camera = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(media), "camera"));
  static_cast<Daemon*>(self)->udp_start_.note_play(client, camera, ctx->sessmedia);
  return GST_RTSP_STS_OK;
}

void Daemon::on_teardown_request(GstRTSPClient* client, GstRTSPContext*, gpointer self) {
  static_cast<Daemon*>(self)->udp_start_.forget(client);
}

void Daemon::on_client_closed(GstRTSPClient* client, gpointer self) {
  Daemon* d = static_cast<Daemon*>(self);
  if (g_object_get_data(G_OBJECT(client), kAdmittedKey) != nullptr) {
    g_object_set_data(G_OBJECT(client), kAdmittedKey, nullptr);
    --d->admitted_;
  }
  d->udp_start_.forget(client);
  if (auto sink = rt::InterleavedSink::find(client)) {
    sink->close();
    dv::log_msg("Client of camera %d left: %llu frames sent, %llu dropped\n", sink->camera(),
                static_cast<unsigned long long>(sink->frames_sent()),
                static_cast<unsigned long long>(sink->frames_dropped()));
  }
}

bool Daemon::camera_has_signal(int camera) const {
  std::lock_guard<std::mutex> lock(cams_mu_);
  const Camera& c = cams_[camera];
  if (!c.signal || dv::mono_ms() - c.last_frame_ms > kSignalTimeoutMs) return false;
  return c.mjpeg ? c.width > 0 : !c.config.empty();
}

GstRTSPStatusCode Daemon::check_request(GstRTSPContext* ctx, bool* retry) {
  if (ctx->factory == nullptr) return GST_RTSP_STS_OK;
  const int camera = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx->factory), "camera"));
  if (camera < 0 || camera >= rt::kCameraCount) return GST_RTSP_STS_OK;
  // Without a place at the hub or at statekeeper rtspd knows neither the
  // pictures nor the live-view hours: a passing state, not a refusal of
  // this client.
  if (!hub_ready_) {
    dv::log_msg("Camera %d refused: not connected to the hub\n", camera);
    *retry = true;
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  if (registration_ != kRegistered || !schedule_known_) {
    dv::log_msg("Camera %d refused: not registered with statekeeper\n", camera);
    *retry = true;
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  if (!live_allowed_) {
    dv::log_msg("Camera %d refused: outside the live-view hours\n", camera);
    return GST_RTSP_STS_FORBIDDEN;
  }
  if (!camera_has_signal(camera)) {
    dv::log_msg("Camera %d refused: no signal\n", camera);
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  bool rtp_tables = true;
  {
    std::lock_guard<std::mutex> lock(cams_mu_);
    rtp_tables = !cams_[camera].mjpeg || cams_[camera].rtp_tables;
  }
  if (!rtp_tables) {
    // A picture layout RTP JPEG has no type for: refused rather than
    // shown as garbage.
    dv::log_msg("Camera %d refused: its JPEG tables cannot go as RTP JPEG\n", camera);
    return GST_RTSP_STS_UNSUPPORTED_MEDIA_TYPE;
  }
  if (!admit(ctx->client)) {
    dv::log_msg("Camera %d refused: %d clients served already\n", camera, settings_.maxclients);
    *retry = true;
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  hold_for_hand_over(camera);
  return GST_RTSP_STS_OK;
}

// A place for the client among maxclients, taken at its first request for a
// camera and held until it leaves. Clients that only ask OPTIONS, or are
// refused for another reason, take none.
bool Daemon::admit(GstRTSPClient* client) {
  if (client == nullptr) return true;
  if (g_object_get_data(G_OBJECT(client), kAdmittedKey) != nullptr) return true;
  int n = admitted_.load();
  do {
    if (n >= settings_.maxclients) return false;
  } while (!admitted_.compare_exchange_weak(n, n + 1));
  g_object_set_data(G_OBJECT(client), kAdmittedKey, GINT_TO_POINTER(1));
  return true;
}

void Daemon::set_live(bool allowed) {
  if (allowed == live_allowed_) return;
  live_allowed_ = allowed;
  dv::log_msg("Live view %s\n", allowed ? "allowed" : "not allowed now");
  // Running streams end with the live-view hours (closed from the main
  // loop, where the library serves them).
  if (!allowed) g_idle_add(on_end_streams, this);
}

gboolean Daemon::on_end_streams(gpointer self) {
  Daemon* d = static_cast<Daemon*>(self);
  if (!d->live_allowed_) {
    gst_rtsp_server_client_filter(
        d->server_, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
        nullptr);
  }
  return G_SOURCE_REMOVE;
}

bool read_settings(Settings* s) {
  ConfigHandle* h = ConfigOpen(HUB_CONFIG_FILE, 0);
  if (h == nullptr) return false;
  int32_t v = 0;
  if (ConfigGetInt(h, &v, kSection, "port") == 0 && v >= 1 && v <= 65535) s->port = v;
  if (ConfigGetInt(h, &v, kSection, "maxclients") == 0 && v >= 1 && v <= 1024) s->maxclients = v;
  ConfigClose(h);
  return true;
}

gboolean on_stop_signal(gpointer) {
  if (g_daemon != nullptr) g_daemon->quit();
  return G_SOURCE_CONTINUE;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: rtspd [-a address] [-p port]\n"
               "Serves the cameras live (and the archive) to standard RTSP players.\n"
               "  -a  address to listen on (default 0.0.0.0)\n"
               "  -p  TCP port (default [rtspd] port of /etc/streams.ini, else 8554)\n"
               "  --help  this text\n"
               "See rtspd(8).\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) {
    usage(stdout);
    return 0;
  }
  gst_init(nullptr, nullptr);
  dv::log_open("rtspd");
  Settings s;
  if (!read_settings(&s)) dv::log_msg("Can't read config\n");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-a" || a == "-p") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "-a") {
        s.address = v;
      } else {
        char* end = nullptr;
        long port = std::strtol(v.c_str(), &end, 10);
        if (*end != '\0' || port < 1 || port > 65535) {
          usage(stderr);
          return 2;
        }
        s.port = static_cast<int>(port);
      }
    } else {
      usage(stderr);
      return 2;
    }
  }
  // Every client holds a socket (two more per UDP stream): take all the
  // descriptors the system allows.
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  signal(SIGPIPE, SIG_IGN);
  int rc = 0;
  {
    Daemon d(s, argv[0]);
    g_daemon = &d;
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
    if (d.start()) {
      d.run();
    } else {
      rc = 1;
    }
    d.finish();
    g_daemon = nullptr;
  }
  dv::log_msg("Stopped\n");
  dv::log_close();
  return rc;
}
