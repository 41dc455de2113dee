// postwarden: turns alarm texts, the passing hours and clipsaver's clip
// descriptors into notification mails (queued under /mnt/disc/mailstorage and
// handed to the platform's mail script) and instant messages over TCP. Every
// notification is built in a forked child, so a slow mail (a clip still being
// written, an IM server that does not answer) never holds up the event loop.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/archive/archive_format.h"
#include "lib/hubclient/hub_client.h"
#include "lib/hubclient/hub_place.h"
#include "lib/inistore/ini_store.h"
#include "lib/notifydesc/notify_desc.h"
#include "lib/platform/exec.h"
#include "lib/platform/help.h"
#include "lib/platform/fileio.h"
#include "lib/platform/log.h"
#include "lib/platform/signals.h"
#include "lib/platform/sysroot.h"
#include "lib/platform/text.h"
#include "lib/platform/time_word.h"
#include "lib/platform/timezone.h"
#include "lib/snapbot/snapbot.h"
#include "notify/postwarden/mail_text.h"
#include "notify/postwarden/rules.h"

namespace {

volatile sig_atomic_t g_stop = 0;
// SIGUSR1 signals not yet answered by a descriptor scan.
volatile sig_atomic_t g_usr1 = 0;

pw::Config config;

constexpr const char* kMailStorage = "/mnt/disc/mailstorage";
constexpr const char* kMailScript = "/usr/bin/mail_send.sh";
constexpr const char* kArchiveFolder = "/mnt/disc/videodata/";
constexpr int kClipTries = 10;
constexpr int kClipWaitSeconds = 60;
// An IM server gets this long to accept and to take the message.
constexpr int kImSeconds = 20;
// Mails the relay did not take (refused, or down) are offered again this
// often while any wait in the queue, not only when the next alarm comes.
constexpr unsigned kRetrySeconds = 60;
constexpr int kSnapWidth = 352, kSnapHeight = 288, kSnapQuality = 50;

void on_usr1(int) { g_usr1 = g_usr1 + 1; }
void on_stop(int) { g_stop = 1; }
// Time to offer the queue to the relay again. The alarm also ends a wait
// for the next notice (through the SIGUSR1 count: a scan more is harmless).
volatile sig_atomic_t g_retry = 0;
void on_alarm(int) {
  g_retry = 1;
  g_usr1 = g_usr1 + 1;
}

void install_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_stop;
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  // Children are never waited for.
  signal(SIGCHLD, SIG_IGN);
}

// ---- Values of a mail ----------------------------------------------------------

pw::DiscStats disc_now() {
  struct statvfs vs {};
  if (statvfs(dv::sys_path("/mnt/disc").c_str(), &vs) != 0) return {};
  return pw::disc_stats(vs.f_blocks, vs.f_bfree, vs.f_bavail,
                        vs.f_frsize ? vs.f_frsize : vs.f_bsize);
}

bool is_index_name(const char* name, uint32_t* set) {
  if (strlen(name) != 12 || strcmp(name + 8, ".id3") != 0) return false;
  uint32_t v = 0;
  for (int i = 0; i < 8; ++i) {
    int d = dv::hex_digit(name[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *set = v;
  return true;
}

bool record_time(int fd, int64_t offset, int64_t* t) {
  uint8_t rec[dv::ARC_INDEX_RECORD_SIZE];
  if (dv::read_at(fd, offset, rec, sizeof rec) != 0) return false;
  dv::ArcIndexRecord r;
  if (dv::arc_decode_index_record(rec, sizeof rec, &r) != dv::ArcStatus::kOk) return false;
  *t = dv::time_from_word(r.time);
  return true;
}

// Oldest and newest archive times: the first record of the lowest set that
// starts before now, and the latest last record of every set.
void archive_times(time_t now, time_t* first, time_t* last) {
  *first = *last = now;
  std::string folder = dv::sys_path(kArchiveFolder);
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<uint32_t, std::string>> sets;
  while (dirent* e = readdir(d)) {
    uint32_t set = 0;
    if (is_index_name(e->d_name, &set)) sets.emplace_back(set, e->d_name);
  }
  closedir(d);
  std::sort(sets.begin(), sets.end());
  bool have_first = false, have_last = false;
  int64_t newest = 0;
  for (const auto& s : sets) {
    int fd = open((folder + s.second).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    int64_t t = 0;
    if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(dv::ARC_INDEX_RECORD_SIZE)) {
      if (!have_first && record_time(fd, 0, &t) && t <= now) {
        *first = static_cast<time_t>(t);
        have_first = true;
      }
      int64_t lastrec = (st.st_size / dv::ARC_INDEX_RECORD_SIZE - 1) * dv::ARC_INDEX_RECORD_SIZE;
      if (record_time(fd, lastrec, &t) && (!have_last || t > newest)) {
        newest = t;
        have_last = true;
      }
    }
    close(fd);
  }
  if (have_last) *last = static_cast<time_t>(newest);
}

// ---- Output of a notification -----------------------------------------------

// A queue file or an IM connection.
struct Output {
  int fd = -1;
  bool failed = false;
  void put(const std::string& s) {
    if (failed || s.empty()) return;
    if (dv::write_all(fd, s.data(), s.size()) != 0) failed = true;
  }
};

int connect_im() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(config.im_port);
  if (config.im_host.empty() ||
      getaddrinfo(config.im_host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    dv::log_msg("Error. no IM host: %s\n", config.im_host.c_str());
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    dv::log_msg("ERROR opening socket\n");
    return -1;
  }
  // A bounded connect and bounded sends: a server that never answers or
  // never reads ends this child, not the daemon's supply of processes.
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int r = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, kImSeconds * 1000) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      r = 0;
    }
  }
  if (r != 0) {
    close(fd);
    dv::log_msg("Can't connect to IM server %s:%d\n", config.im_host.c_str(), config.im_port);
    return -1;
  }
  fcntl(fd, F_SETFL, fl);
  timeval tv{kImSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Appends a file's bytes as a base64 body.
bool put_base64_file(Output* out, int fd) {
  std::vector<uint8_t> buf(pw::kBase64LineInput * 1024);
  std::string text;
  while (true) {
    size_t have = 0;
    // Whole lines only, so that pieces join into one body.
    while (have < buf.size()) {
      ssize_t n = read(fd, buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    if (have == 0) break;
    text.clear();
    pw::base64_append(&text, buf.data(), have);
    out->put(text);
    if (out->failed) return false;
    if (have < buf.size()) break;
  }
  return true;
}

void remove_clip(const std::string& logical) { unlink(dv::sys_path(logical).c_str()); }

std::string clip_source_name(int ch) {
  for (int i = 0; i < pw::kSourceCount; ++i) {
    if (pw::kSourceStreams[i] == ch) return config.source_name[i];
  }
  return {};
}

struct Clip {
  int ch;
  std::string name;  // logical path
};

struct Snapshot {
  int camera;
  std::vector<uint8_t> jpeg;
};

std::vector<Snapshot> take_snapshots() {
  std::vector<Snapshot> shots;
  for (int cam = 0; cam < pw::kCameraCount && !g_stop; ++cam) {
    if (!config.camera_on[cam]) continue;
    if (ask_robot_for_jpeg(cam, kSnapWidth, kSnapHeight, kSnapQuality, &g_stop) != 0) continue;
    int fd = snapbot_open_cached_image(cam, kSnapWidth, kSnapHeight);
    if (fd < 0) continue;
    Snapshot s{cam, {}};
    if (dv::read_whole(fd, &s.jpeg) && !s.jpeg.empty()) shots.push_back(std::move(s));
    close(fd);
  }
  return shots;
}

// Builds and sends one notification: a queued mail (instant false) or an
// instant message. With a descriptor (logical path) the event and its clips
// come from it. 0 or -1.
int make_mail(std::string source, std::string desc, std::string msg, time_t when,
              const std::string& dsc, bool instant) {
  std::vector<Clip> clips;
  if (!dsc.empty()) {
    NotifyDesc d;
    int rd = notify_desc_read(dv::sys_path(dsc).c_str(), pw::kClipStreams, &d);
    if (rd == NOTIFY_DESC_E_IO) {
      dv::log_msg("Unable to open dsc file %s\n", dsc.c_str());
      return -1;
    }
    bool ok = rd == NOTIFY_DESC_OK;
    unlink(dv::sys_path(dsc).c_str());
    // Clip names that lead out of the clip folder are never opened nor
    // removed.
    for (int k = 0; k < d.vids_cnt && k < NOTIFY_DESC_MAX_CLIPS; ++k) {
      const NotifyDescClip& c = d.vids[k];
      if (notify_desc_clip_name_ok(config.video_stream_dir.c_str(), c.name)) {
        clips.push_back({c.ch, c.name});
      } else if (c.name[0] != '\0') {
        dv::log_msg("Clip outside %s left alone: %s", config.video_stream_dir.c_str(), c.name);
      }
    }
    pw::Event e = pw::classify(config, ok ? d.ch : -1, false);
    // clipsaver writes descriptors for alarm inputs and motion only: a
    // stream that names no source is still motion, of an unnamed source.
    bool wanted = (e.kind == pw::EventKind::kSerial && config.notify_by_rs) ||
                  (e.kind == pw::EventKind::kSystem && config.notify_event) ||
                  ((e.kind == pw::EventKind::kMotion || e.kind == pw::EventKind::kNone) &&
                   config.notify_move);
    if (!ok || !wanted) {
      for (const Clip& c : clips) remove_clip(c.name);
      return 0;
    }
    source = e.source_name;
    desc = e.description;
    msg = d.msg;
    when = static_cast<time_t>(dv::time_from_word(d.time));
  }

  pw::TemplateWords w;
  w.zarn_name = config.deviceid;
  w.event_desc = desc;
  w.event_source = source;
  w.event_msg = msg;
  w.cur_date = pw::date_words(when);
  std::string name_date = pw::date_name(when);
  pw::SizeUnits units{config.gbyte_suffix, config.mbyte_suffix, config.byte_suffix};
  pw::DiscStats disc = disc_now();
  w.disk_used = pw::size_form(disc.used, units);
  w.disk_free = pw::size_form(disc.available, units);
  w.disk_used_perc = std::to_string(disc.percent);
  time_t first = 0, last = 0;
  archive_times(time(nullptr), &first, &last);
  w.record_start = pw::date_words(first);
  w.record_end = pw::date_words(last);
  srand(static_cast<unsigned>(getpid()));
  uint32_t random = static_cast<uint32_t>(rand());
  uint32_t stamp = dv::time_to_word(when);
  std::string base =
      std::string(kMailStorage) + "/" + std::to_string(stamp) + "_" + std::to_string(random);
  std::string tmp_name = dv::sys_path(base + ".tmp");
  std::string mail_name = dv::sys_path(base + ".mail");

  std::vector<Snapshot> shots;
  if (dsc.empty() && !instant && config.mail_foto) shots = take_snapshots();

  Output out;
  if (instant) {
    out.fd = connect_im();
    if (out.fd < 0) return -1;
  } else {
    out.fd = open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0) {
      dv::log_msg("Can't open mail storage file %s\n", tmp_name.c_str());
      return -1;
    }
  }

  pw::MailHead head;
  head.to = config.smtp_to;
  head.device = config.deviceid;
  head.sender = config.sender;
  head.subject = pw::expand_template(config.subject_template, w);
  head.charset = config.charset;
  head.time = when;
  head.random = random;
  head.body = pw::expand_template(config.body_template, w);
  out.put(pw::mail_head(head));

  if (!instant) {
    for (const Clip& c : clips) {
      if (config.mail_video && !g_stop && !out.failed) {
        int fd = -1;
        for (int i = 0; i < kClipTries && !g_stop; ++i) {
          fd = open(dv::sys_path(c.name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
          if (fd >= 0) break;
          dv::log_msg("Wait video: %s", c.name.c_str());
          for (int s = 0; s < kClipWaitSeconds && !g_stop; ++s) sleep(1);
        }
        if (fd >= 0) {
          out.put(pw::attachment_head(pw::AttachmentKind::kClip, clip_source_name(c.ch), name_date,
                                      config.charset));
          if (!put_base64_file(&out, fd)) out.failed = true;
          close(fd);
        }
      }
      remove_clip(c.name);
    }
    for (const Snapshot& s : shots) {
      out.put(pw::attachment_head(pw::AttachmentKind::kSnapshot, config.source_name[s.camera],
                                  name_date, config.charset));
      std::string text;
      pw::base64_append(&text, s.jpeg.data(), s.jpeg.size());
      out.put(text);
    }
  }

  if (instant) {
    close(out.fd);
    return out.failed ? -1 : 0;
  }
  // A mail reaches its .mail name only whole and on the disc: the mail script
  // sends whatever it finds under that name.
  if (!out.failed && fdatasync(out.fd) != 0) out.failed = true;
  if (close(out.fd) != 0) out.failed = true;
  if (g_stop || out.failed) {
    if (out.failed) dv::log_msg("Can't write mail storage file %s", tmp_name.c_str());
    unlink(tmp_name.c_str());
    return g_stop ? 0 : -1;
  }
  if (rename(tmp_name.c_str(), mail_name.c_str()) != 0) {
    unlink(tmp_name.c_str());
    return -1;
  }
  dv::sync_folder(dv::sys_path(kMailStorage));
  dv::run_shell(dv::command_word(kMailScript) + " 1>/dev/null 2>/dev/null");
  return 0;
}

// ---- Children --------------------------------------------------------------------

HubClient* g_hub = nullptr;

// Forks one child for a notification. false when fork failed.
bool fork_mail(const std::string& source, const std::string& desc, const std::string& msg,
               time_t when, const std::string& dsc, bool instant) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) return true;
  if (g_hub != nullptr) hub_forget(g_hub);
  // The child waits for the mail script by pid.
  signal(SIGCHLD, SIG_DFL);
  int r = make_mail(source, desc, msg, when, dsc, instant);
  _exit(r == 0 ? 0 : 1);
}

bool queue_has_mail() {
  DIR* d = opendir(dv::sys_path(kMailStorage).c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    size_t n = strlen(e->d_name);
    if (n > 5 && strcmp(e->d_name + n - 5, ".mail") == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Runs the mail script in a child of its own, so the loop never waits for
// a slow relay.
void retry_queue() {
  if (!queue_has_mail()) return;
  pid_t pid = fork();
  if (pid != 0) return;
  if (g_hub != nullptr) hub_forget(g_hub);
  signal(SIGCHLD, SIG_DFL);
  dv::run_shell(dv::command_word(kMailScript) + " 1>/dev/null 2>/dev/null");
  _exit(0);
}

void scan_descriptors() {
  while (g_usr1 > 0 && !g_stop) {
    sig_atomic_t seen = g_usr1;
    std::string folder = dv::sys_path(config.video_stream_dir);
    DIR* d = opendir(folder.c_str());
    if (d != nullptr) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Only a finished descriptor: clipsaver writes under another name and
        // renames it to .dsc when it is whole.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dsc") == 0) names.push_back(n);
      }
      closedir(d);
      for (const std::string& n : names) {
        std::string claimed = n.substr(0, n.size() - 4) + ".tmp";
        if (rename((folder + n).c_str(), (folder + claimed).c_str()) != 0) {
          dv::log_msg("Rename %s error: %s", n.c_str(), strerror(errno));
          continue;
        }
        if (!fork_mail({}, {}, {}, 0, config.video_stream_dir + claimed, false)) break;
      }
    }
    g_usr1 = g_usr1 - seen;
  }
}

// The alarm text of a notice, copied out of the segment within the notice's
// size and the text limit, before any child is forked.
std::string notice_text(const HubClient& hub, const HubMessage& n) {
  const uint8_t* p = hub_payload(&hub, n);
  if (p == nullptr || n.size <= 0) return {};
  size_t max = std::min<size_t>(static_cast<size_t>(n.size), pw::kAlarmTextMax);
  size_t len = strnlen(reinterpret_cast<const char*>(p), max);
  return std::string(reinterpret_cast<const char*>(p), len);
}

void notify(const std::string& source, const std::string& desc, const std::string& msg, time_t when,
            bool mail, bool im) {
  if (mail && !fork_mail(source, desc, msg, when, {}, false)) {
    dv::log_msg("Fatal error: can't fork!\n");
    g_stop = 1;
    return;
  }
  if (im && !fork_mail(source, desc, msg, when, {}, true)) {
    dv::log_msg("Fatal error: can't fork!\n");
    g_stop = 1;
  }
}

void read_sender() {
  int fd = open(dv::sys_path("/etc/ssmtp/revaliases").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<uint8_t> bytes;
  if (dv::read_whole(fd, &bytes))
    config.sender = pw::sender_from_revaliases(std::string(bytes.begin(), bytes.end()));
  close(fd);
}

void log_hub_failure(int r) {
  if (r == HUB_RECV_FAILED) {
    dv::log_msg("Can't recv cmd");
  } else {
    dv::log_msg("Can't send cmd\n");
  }
}

}  // namespace

constexpr char kUsage[] =
    "usage: postwarden\n"
    "Turns alarm texts, the passing hours and clipsaver's clips into notification\n"
    "mails ([ smtp_mail ] of /etc/streams.ini, queued under /mnt/disc/mailstorage)\n"
    "and instant messages. Takes no options; runs until SIGTERM or SIGINT.\n"
    "  --help  this text\n"
    "See postwarden(8).\n";

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  dv::log_open("postwarden");
  install_handlers();
  switch (dv::load_tz()) {
    case dv::kTzCannotOpen:
      printf("Error: Can't open time zone info %s\n", dv::sys_path("/etc/TZ").c_str());
      break;
    case dv::kTzCannotSet:
      printf("Error: Can't set TZ");
      break;
    default:
      break;
  }
  fflush(stdout);

  ConfigHandle* h = ConfigOpen(HUB_CONFIG_FILE, 0);
  pw::load_config(h, &config);
  ConfigClose(h);
  read_sender();

  std::string storage = dv::sys_path(kMailStorage);
  if (mkdir(storage.c_str(), 0700) != 0 && errno != EEXIST) {
    dv::log_msg("Can't create directory");
    return 1;
  }

  HubClient hub;
  hub.stop.a = &g_stop;
  g_hub = &hub;
  if (hub_open(&hub) != 0) {
    dv::log_msg("Can't get shm_id");
    return 1;
  }
  if (hub_create_reply_queue(&hub, argv[0]) < 0) {
    dv::log_msg("Can't get my_id");
    return 1;
  }
  // One of the system's own consumers: it waits for a place rather than
  // miss the alarms it is there to mail.
  HubPlace place;
  place.who = "postwarden";
  int r = hub_request_shm(&hub, true);
  if (r == HUB_OK) r = hub_place_wait(&hub, &place);
  if (r != HUB_OK) {
    log_hub_failure(r);
    hub_close(&hub);
    return 1;
  }
  // From now on a SIGUSR1 also ends a wait for the next notice.
  hub.stop.b = &g_usr1;
  // Descriptors that clipsaver finished while no postwarden ran are mailed
  // now rather than at some later alarm.
  g_usr1 = g_usr1 + 1;

  pw::TimerClock clock;
  clock.start(time(nullptr));
  bool timer_on = config.notify_by_timer || config.im_notify_by_timer;

  alarm(kRetrySeconds);

  while (!g_stop) {
    if (g_retry) {
      g_retry = 0;
      retry_queue();
      alarm(kRetrySeconds);
    }
    if (g_usr1 > 0) scan_descriptors();
    if (g_stop) break;
    HubMessage n{};
    int got = hub_receive(&hub, &n, true);
    if (got < 0) {
      if (errno == EINTR) continue;
      dv::log_msg("Can't recv cmd");
      break;
    }
    if (got == 0) continue;
    if (hub_is_dropped_notice(n)) {
      int32_t off = 0, size = 0;
      hub.stop.b = nullptr;
      int rr = hub_reconnect(&hub, &off, &size);
      if (rr == HUB_REFUSED) rr = hub_place_wait(&hub, &place);
      hub.stop.b = &g_usr1;
      if (rr != HUB_OK) {
        log_hub_failure(rr);
        break;
      }
      continue;
    }
    if (hub_kind(n.type) != SHM_MSG_TYPE_ACK_MEM) continue;
    if ((n.type & SHM_MSG_FLAG_GOP) != 0 && timer_on) {
      time_t t = static_cast<time_t>(dv::time_from_word(n.gop_time));
      if (clock.tick(t, config.hour_mask, config.day_mask)) {
        notify(config.timer, config.timer, config.timer, t, config.notify_by_timer,
               config.im_notify_by_timer);
      }
    }
    if ((n.type & SHM_MSG_FLAG_EVENT) != 0 && n.stream_type == T_TEXT) {
      pw::Event e = pw::classify(config, hub_stream(n.type), true);
      if (e.kind == pw::EventKind::kNone || (!e.mail && !e.im)) continue;
      std::string text = notice_text(hub, n);
      // The alarm happens now: a notice's group time is that of the last
      // GOP mark, which without a camera running is the hub's first frame.
      notify(e.source_name, e.description, text, time(nullptr), e.mail, e.im);
    }
  }
  hub_close(&hub);
  return 0;
}
