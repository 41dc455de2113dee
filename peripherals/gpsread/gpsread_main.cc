// gpsread: NMEA sentences from a GPS receiver on a serial port, published
// through memhub: the raw sentences on a data stream, a readable position
// line on a text stream, and the fix coming and going as alarm texts on
// stream 255. It also keeps the satellites in view in a file and can set the
// clock from the GPS time through the platform's script.
//
// A producer only. Each attempt connects to the hub, reads the port until it
// fails or disappears, and lets everything go again; the next attempt comes
// 10 seconds later, so a USB receiver can be unplugged and plugged back.
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/hubclient/hub_client.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/exec.h"
#include "lib/platform/help.h"
#include "lib/platform/fileio.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "peripherals/gpsread/nmea.h"
#include "peripherals/serial_port.h"

namespace {

constexpr const char* kConfig = "/etc/streams.ini";
constexpr const char* kSection = "gps";
constexpr const char* kSatellitesFile = "/tmp/gpssattelits.txt";
constexpr const char* kTimeScript = "/sbin/gpstimesync.sh";
constexpr int kAlarmStream = 255;
constexpr int kRetrySeconds = 10;
constexpr int kSelectSeconds = 3;

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_stop = 0;

void on_stop(int sig) {
  g_signal = sig;
  g_stop = 1;
}

void install_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);  // no SA_RESTART: waits must end
  }
}

struct Settings {
  std::string port_name = "/dev/usb/tts/0";
  int port_baud = 4800;
  std::string protocol = "GPS_NMEA";
  int check_time = 0;
  int time_inaccuracy = 300;
  int text_report = 0;
  int data_report = 1;
  // Not 128: that is camera 0's motion text stream.
  int text_stream = 132;
  int data_stream = 133;
  bool data_stream_on = false;
  std::string signal_on_msg = "Satellites signal on";
  std::string signal_off_msg = "Satellites signal off";
  std::string no_signal_msg = "No satellites signal";
  dv::PositionLabels labels;
};

void get_int(ConfigHandle* h, const char* section, const char* key, int* value) {
  int32_t v = 0;
  if (ConfigGetInt(h, &v, section, key) == CONFIG_OK) {
    *value = v;
  } else {
    std::fprintf(stderr, "Can't get %s from %s. Use default: %i\n", key, kConfig, *value);
  }
}

void get_text(ConfigHandle* h, const char* key, std::string* value) {
  char buf[256];
  if (ConfigGetStr(h, buf, kSection, key, sizeof buf) == CONFIG_OK) {
    *value = buf;
  } else {
    std::fprintf(stderr, "Can't get %s from %s. Use default: %s\n", key, kConfig, value->c_str());
  }
}

bool valid_stream(int n) { return n >= 0 && n <= 255; }

void read_settings(Settings* s) {
  ConfigHandle* h = ConfigOpen(kConfig, 0);
  if (h == nullptr) {
    std::fprintf(stderr, "Can't open %s\n", kConfig);
    return;
  }
  get_text(h, "port_name", &s->port_name);
  get_int(h, kSection, "port_baud", &s->port_baud);
  if (dv::baud_constant(s->port_baud) == B0) s->port_baud = 4800;
  get_text(h, "gps_protocol", &s->protocol);
  get_int(h, kSection, "check_time", &s->check_time);
  get_int(h, kSection, "time_inaccuracy", &s->time_inaccuracy);
  get_int(h, kSection, "text_report", &s->text_report);
  get_int(h, kSection, "data_report", &s->data_report);
  Settings defaults;
  get_int(h, kSection, "text_stream", &s->text_stream);
  if (!valid_stream(s->text_stream)) s->text_stream = defaults.text_stream;
  get_int(h, kSection, "data_stream", &s->data_stream);
  if (!valid_stream(s->data_stream)) s->data_stream = defaults.data_stream;
  get_text(h, "signal_on_msg", &s->signal_on_msg);
  get_text(h, "signal_off_msg", &s->signal_off_msg);
  get_text(h, "no_signal_msg", &s->no_signal_msg);
  get_text(h, "longitude_msg", &s->labels.longitude);
  get_text(h, "latitude_msg", &s->labels.latitude);
  get_text(h, "speed_msg", &s->labels.speed);
  get_text(h, "direction_msg", &s->labels.direction);

  std::string section = "stream_" + std::to_string(s->data_stream);
  int32_t on = 0;
  if (ConfigGetInt(h, &on, section.c_str(), "ON") == CONFIG_OK) {
    s->data_stream_on = on != 0;
  } else {
    std::fprintf(stderr, "Can't get [%s]/ON from %s. Default: no write gps data\n", section.c_str(),
                 kConfig);
  }
  ConfigClose(h);
}

bool path_exists(const std::string& resolved) {
  struct stat st;
  return stat(resolved.c_str(), &st) == 0;
}

// Sleeps up to the given seconds; a stop signal ends it early.
void pause_seconds(int seconds) {
  struct timespec t = {seconds, 0};
  while (!g_stop && nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

class Reader {
 public:
  Reader(const Settings& s, const char* argv0)
      : s_(s), argv0_(argv0), port_(dv::sys_path(s.port_name)) {}

  // One attempt: the hub, the port, sentences until something ends it.
  void attempt();

 private:
  bool publish(int stream, const std::string& text, bool event);
  bool handle(const dv::NmeaAssembler& a);
  bool rmc_step(std::string_view sentence);
  void write_satellites(int count);
  void check_clock(const dv::RmcFields& f);
  void read_port(int fd);

  const Settings& s_;
  const char* argv0_;
  const std::string port_;
  HubClient* hub_ = nullptr;
  bool fix_ = false;
  dv::ClockSyncGuard clock_sync_;
};

bool Reader::publish(int stream, const std::string& text, bool event) {
  int rc = hub_publish_text(hub_, stream, text.c_str(), event);
  if (rc == HUB_OK) return true;
  if (rc == HUB_SEND_FAILED) {
    dv::log_msg("Can't access to shared manager");
  } else {
    dv::log_msg("Can't allocate shared memory");
  }
  return false;
}

void Reader::write_satellites(int count) {
  char text[16];
  std::snprintf(text, sizeof text, "%d\n", count);
  // Staged and renamed, so that a reader never finds the file empty; the
  // count is worth no sync, it is rewritten with every GSV sentence.
  const std::string path = dv::sys_path(kSatellitesFile);
  const std::string staged = path + ".new";
  dv::UniqueFd fd(open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || dv::write_all(fd.get(), text, std::strlen(text)) != 0 || fd.reset() != 0 ||
      rename(staged.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(staged.c_str());
    dv::log_msg("Open file %s error: %s", kSatellitesFile, std::strerror(err));
  }
}

void Reader::check_clock(const dv::RmcFields& f) {
  int64_t gps = 0;
  if (!dv::rmc_utc_seconds(f, &gps)) return;
  int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t diff = gps > now ? gps - now : now - gps;
  if (diff <= s_.time_inaccuracy) return;
  // The pause is measured on a clock that the script cannot move.
  struct timespec mono {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  if (!clock_sync_.should_run(gps, static_cast<int64_t>(mono.tv_sec), s_.time_inaccuracy)) return;
  time_t t = static_cast<time_t>(gps);
  struct tm utc;
  gmtime_r(&t, &utc);
  char when[64];
  std::strftime(when, sizeof when, "%d/%m/%Y %H:%M:%S", &utc);
  // The script gets the time as one argument, without a shell.
  dv::run_argv({dv::sys_path(kTimeScript), when});
}

bool Reader::rmc_step(std::string_view sentence) {
  dv::RmcFields f = dv::nmea_parse_rmc(sentence);
  if (f.fix && s_.check_time) check_clock(f);
  if (s_.text_report) {
    std::string line = f.fix ? dv::position_line(f, s_.labels) : s_.no_signal_msg;
    if (!publish(s_.text_stream, line, false)) return false;
  }
  if (f.fix != fix_) {
    if (!publish(kAlarmStream, f.fix ? s_.signal_on_msg : s_.signal_off_msg, true)) return false;
    fix_ = f.fix;
  }
  return true;
}

bool Reader::handle(const dv::NmeaAssembler& a) {
  std::string_view sentence = a.sentence();
  // Raw sentences go out before any check: a damaged one is kept too.
  if (s_.data_report && s_.data_stream_on) {
    if (!publish(s_.data_stream, a.c_str(), false)) return false;
  }
  if (dv::nmea_is(sentence, "$GPGSV") && dv::nmea_checksum_ok(sentence)) {
    write_satellites(dv::nmea_gsv_in_view(sentence));
  } else if (dv::nmea_is(sentence, "$GPRMC") && dv::nmea_checksum_ok(sentence)) {
    return rmc_step(sentence);
  }
  return true;
}

void Reader::read_port(int fd) {
  const char* name = s_.port_name.c_str();
  dv::NmeaAssembler assembler;
  uint8_t buf[256];
  while (!g_stop) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv = {kSelectSeconds, 0};
    int r = select(fd + 1, &set, nullptr, nullptr, &tv);
    if (r < 0) {
      if (errno == EINTR) continue;
      dv::log_msg("read from %s error: %s", name, std::strerror(errno));
      return;
    }
    if (r == 0) {
      if (!path_exists(port_)) {
        dv::log_msg("GPS device %s not available", name);
        return;
      }
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // A hung-up terminal reads as an end of file, again and again.
      if (!path_exists(port_)) {
        dv::log_msg("GPS device %s not available", name);
      } else {
        dv::log_msg("read from %s error: %s", name, std::strerror(n < 0 ? errno : EIO));
      }
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (assembler.feed(buf[i]) && !handle(assembler)) return;
    }
  }
}

void Reader::attempt() {
  HubClient hub;
  hub.stop.a = &g_stop;
  if (hub_open(&hub) != 0) {
    dv::log_msg("Can't access to shared manager");
    return;
  }
  if (hub_create_reply_queue(&hub, argv0_) < 0) {
    dv::log_msg("Can't access to shared manager");
    return;
  }
  dv::log_msg("PID = %d", static_cast<int>(getpid()));
  dv::log_msg("Request shared memory from memhub");
  if (hub_request_shm(&hub, false) != HUB_OK) {
    dv::log_msg("Can't access to shared manager");
    return;
  }
  dv::log_msg("shared memory size = %d", static_cast<int>(hub.shm_size));
  hub_ = &hub;

  const char* name = s_.port_name.c_str();
  dv::log_msg("Try to open %s...", name);
  int fd = open(port_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    dv::log_msg("Open %s error: %s", name, std::strerror(errno));
    hub_ = nullptr;
    return;
  }
  dv::log_msg("Open %s - OK", name);
  dv::SerialLine line;
  if (isatty(fd)) {
    if (line.raw(fd, s_.port_baud) == 0) {
      dv::log_msg("Port baud = %i", s_.port_baud);
    } else {
      dv::log_msg("Open %s error: %s", name, std::strerror(errno));
    }
  }
  read_port(fd);
  close(fd);
  dv::log_msg("Close %s - OK", name);
  hub_ = nullptr;
  hub_close(&hub);
}

}  // namespace

constexpr char kUsage[] =
    "usage: gpsread\n"
    "Reads NMEA sentences from the GPS receiver at [ gps ] port_name of\n"
    "/etc/streams.ini and publishes them through memhub: the sentences, a position\n"
    "line, and the fix coming and going as alarm texts. Takes no options; runs until\n"
    "SIGTERM or SIGINT.\n"
    "  --help  this text\n"
    "See gpsread(8).\n";

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  dv::log_open("gpsread");
  std::fprintf(stderr, "gpsread v1.2\n");
  Settings s;
  read_settings(&s);
  if (s.protocol != "GPS_NMEA") {
    dv::log_msg("Unknown gps protocol");
    std::fprintf(stderr, "Unknown gps protocol\n");
    return 1;
  }
  install_signals();
  Reader reader(s, argv[0]);
  const std::string port = dv::sys_path(s.port_name);
  while (!g_stop) {
    if (path_exists(port)) reader.attempt();
    pause_seconds(kRetrySeconds);
  }
  dv::log_msg("Receive a signal: %i", static_cast<int>(g_signal));
  dv::log_close();
  return 0;
}
