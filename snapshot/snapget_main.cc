// snapget: fetches one JPEG snapshot from snapbot (through libsnapbot) and
// writes it to standard output or a file; run by the web server without
// arguments it is a CGI program that reads its parameters from the query
// string.
//
//   snapget (-o | -f FILE) -c CAMERA -w WIDTH -h HEIGHT [-q QUALITY] [-m] [-l] [-e]
//   QUERY_STRING="camera=0&width=352&height=288" snapget
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/inistore/ini_store.h"
#include "lib/platform/fileio.h"
#include "lib/platform/help.h"
#include "lib/platform/le.h"
#include "lib/platform/log.h"
#include "lib/platform/signals.h"
#include "lib/snapbot/snapbot.h"
#include "lib/users/user_store.h"
#include "snapshot/snapget_query.h"

namespace {

// Set by the handlers that dv::on_stop_signals installs; polled by the copy loop in send_picture
// and passed to ask_robot_for_jpeg so that a stop signal can cut either step short.
dv::SigFlag g_stop = 0;

constexpr const char* kMime = "Content-Type: image/jpeg\r\n\r\n";
constexpr size_t kPiece = 2048;
// Means the cached image could not be opened and nothing was written, so main can still send an
// error text; -1 means output may already be partial.
constexpr int kNothingSent = -2;

struct Options {
  bool to_stdout = false;
  const char* file = nullptr;
  bool mime = false;
  bool length = false;
  bool error_text = false;
  bool cgi = false;
  // The -1 defaults fail the range checks in parse_args, which makes -c, -w and -h required on the
  // command line; only quality has a usable default.
  long camera = -1, width = -1, height = -1, quality = 75;
};

void usage(const char* prog) {
  std::printf("usage: %s options\n", prog);
  std::printf(
      "  -o                      write the JPEG to standard output\n"
      "  -f, --file FILENAME     write the JPEG to a file\n"
      "  -m, --mime              write \"Content-Type: image/jpeg\" first (CGI)\n"
      "  -l, --length            write the size as 4 bytes before the picture or error\n"
      "  -e, --error             on failure write the error text \"%%d: %%s\"\n"
      "  -c, --camera CAMERA     camera 0..3\n"
      "  -w, --width WIDTH       10..1280\n"
      "  -h, --height HEIGHT     10..1024\n"
      "  -q, --quality QUALITY   1..100 (default 75)\n"
      "Without arguments and with QUERY_STRING set it runs as a CGI program:\n"
      "  camera=N&width=W&height=H&quality=Q (width 352, height 288, quality 75\n"
      "  unless given).\n");
  std::printf("example: ");
  std::printf("\t%s -o -c 0 -m -e -w 400 -h 300\n", prog);
  std::printf("\t%s -f file.jpg -c 0 -m -e -w 400 -h 300\n", prog);
  std::fflush(stdout);
}

// Accepts only a whole decimal string. errno is cleared first so an out-of-range value (ERANGE) is
// caught, and "12x" or "" are refused; *out is left untouched on failure.
bool parse_number(const char* s, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') return false;
  *out = v;
  return true;
}

// The command line; false when it is not usable.
bool parse_args(int argc, char** argv, Options* o) {
  static const option kLong[] = {{"file", required_argument, nullptr, 'f'},
                                 {"mime", required_argument, nullptr, 'm'},
                                 {"length", required_argument, nullptr, 'l'},
                                 {"error", required_argument, nullptr, 'e'},
                                 {"camera", required_argument, nullptr, 'c'},
                                 {"width", required_argument, nullptr, 'w'},
                                 {"height", required_argument, nullptr, 'h'},
                                 {"quality", required_argument, nullptr, 'q'},
                                 {nullptr, 0, nullptr, 0}};
  int opt;
  bool ok = true;
  while ((opt = getopt_long(argc, argv, "of:mlec:w:h:q:", kLong, nullptr)) != -1) {
    switch (opt) {
      case 'o':
        o->to_stdout = true;
        break;
      case 'f':
        o->file = optarg;
        break;
      case 'm':
        o->mime = true;
        break;
      case 'l':
        o->length = true;
        break;
      case 'e':
        o->error_text = true;
        break;
      case 'c':
        // parse_number runs before "&& ok", so every later option is still read after a bad one,
        // while one failure keeps ok false.
        ok = parse_number(optarg, &o->camera) && ok;
        break;
      case 'w':
        ok = parse_number(optarg, &o->width) && ok;
        break;
      case 'h':
        ok = parse_number(optarg, &o->height) && ok;
        break;
      case 'q':
        ok = parse_number(optarg, &o->quality) && ok;
        break;
      default:
        ok = false;
    }
  }
  if (optind < argc) ok = false;
  // Both unset or both set is refused: "-o -f x.jpg" and no output option at all fail alike.
  if (o->to_stdout == (o->file != nullptr)) ok = false;  // exactly one of -o and -f
  // The same ranges as the CGI query parser, so both entry points accept the same requests.
  return ok && o->camera >= 0 && o->camera <= 3 && o->width >= 10 && o->width <= 1280 &&
         o->height >= 10 && o->height <= 1024 && o->quality >= 1 && o->quality <= 100;
}

int put(int fd, const void* p, size_t n) { return dv::write_all(fd, p, n); }
int put(int fd, const char* text) { return put(fd, text, std::strlen(text)); }

// The four-byte size prefix of -l, used before the picture and before an error text alike.
void put_length(int fd, uint32_t n) {
  uint8_t b[4];
  dv::put_u32le(b, n);
  put(fd, b, sizeof b);
}

// The picture: the optional header and length, then the file in pieces.
int send_picture(const Options& o, int out) {
  // The path is only used in the log line and is freed on both branches below.
  char* path = generate_path_to_cached_image(static_cast<int>(o.camera), static_cast<int>(o.width),
                                             static_cast<int>(o.height));
  if (path == nullptr) {
    dv::log_msg("error: generate_path_to_cached_image returned -1!\n");
    return -1;
  }
  dv::UniqueFd in(snapbot_open_cached_image(static_cast<int>(o.camera), static_cast<int>(o.width),
                                            static_cast<int>(o.height)));
  // Nothing has been written yet at this point, hence kNothingSent rather than -1.
  if (!in.valid()) {
    // Removed meanwhile (an error answer to another client clears them all).
    dv::log_msg("Can't open %s", path);
    std::free(path);
    return kNothingSent;
  }
  std::free(path);
  // The image header is written only once the file is open, so a failed open leaves room for
  // send_error's own 503 header.
  if (o.mime) put(out, kMime);
  if (o.length) {
    struct stat st;
    if (fstat(in.get(), &st) == 0) put_length(out, static_cast<uint32_t>(st.st_size));
  }
  char buf[kPiece];
  // Ends on a stop signal, at end of file (n == 0) or on a read error; an interrupted read is
  // retried. A stopped or short copy still returns 0.
  while (!g_stop) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A failed write returns -1 after partial output, and main then sends no error text.
    if (put(out, buf, static_cast<size_t>(n)) != 0) return -1;
  }
  return 0;
}

// Writes only with -e. With -l the prefix counts the added newline: a 10-character text gives a
// length of 11.
void send_error(const Options& o, int out, int code) {
  if (!o.error_text) return;
  char* text = get_error_string(code);
  if (text == nullptr) return;
  std::string line = std::string(text) + "\n";
  std::free(text);
  if (o.cgi) put(out, "Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\n");
  if (o.length) put_length(out, static_cast<uint32_t>(line.size()));
  put(out, line.data(), line.size());
}

// Whether [stream_N] of the cameras' settings marks the camera private; a
// settings file that cannot be read hides nothing, as for the live server.
bool camera_is_private(int camera) {
  // A missing or unreadable file hides nothing; "private" counts only when ConfigGetInt succeeds
  // and gives a nonzero value.
  ConfigHandle* h = ConfigOpen("/etc/streams.ini", 0);
  if (h == nullptr) return false;
  char section[16];
  std::snprintf(section, sizeof section, "stream_%d", camera);
  int32_t priv = 0;
  const bool is_private = ConfigGetInt(h, &priv, section, "private") == 0 && priv != 0;
  ConfigClose(h);
  return is_private;
}

}  // namespace

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) {
    usage(argv[0]);
    std::printf("See snapget(1).\n");
    return 0;
  }
  Options o;
  const char* query = std::getenv("QUERY_STRING");
  // CGI mode only with no arguments at all; any argument makes QUERY_STRING ignored.
  if (argc == 1 && query != nullptr) {
    snapget::Query q;
    std::string why;
    if (!snapget::parse_query(query, std::strlen(query), &q, &why)) {
      // Answered before logging is opened, with the parser's reason as the body.
      std::printf("Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\n%s\n", why.c_str());
      return -1;
    }
    // CGI always means standard output, an image header and error text, but no length prefix.
    o.cgi = o.to_stdout = o.mime = o.error_text = true;
    o.camera = q.camera;
    o.width = q.width;
    o.height = q.height;
    o.quality = q.quality;
    // The web server has checked the password of REMOTE_USER; a private
    // camera is for the levels that see it in the live server as well.
    if (LevelHidesPrivate(UserLevel(std::getenv("REMOTE_USER"))) && camera_is_private(q.camera)) {
      dv::log_open("snapget", LOG_NDELAY | LOG_PID);
      dv::log_msg("Private camera.");
      dv::log_close();
      std::printf("Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nPrivate camera\n");
      return -1;
    }
  } else if (!parse_args(argc, argv, &o)) {
    usage(argv[0]);
    return -1;
  }

  dv::on_stop_signals(&g_stop);
  dv::log_open("snapget", LOG_NDELAY | LOG_PID);
  int out = STDOUT_FILENO;
  dv::UniqueFd file;
  if (o.file != nullptr) {
    // Anew: whatever was there (a link included) goes first.
    ::unlink(o.file);
    // O_EXCL makes the open fail if the name reappeared after the unlink, and O_NOFOLLOW refuses a
    // symbolic link.
    file.reset(::open(o.file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) {
      dv::log_msg("Can't open file for writing!");
      dv::log_close();
      return -1;
    }
    out = file.get();
  }

  // A result of 0 means the image can be sent; any other value is an error code that send_error
  // turns into text.
  int r = ask_robot_for_jpeg(static_cast<int>(o.camera), static_cast<int>(o.width),
                             static_cast<int>(o.height), static_cast<int>(o.quality), &g_stop);
  int status = -1;
  if (r == 0) {
    status = send_picture(o, out);
    // The cached image vanished between the request and the open, so a general error is reported.
    if (status == kNothingSent) {
      send_error(o, out, SNAPBOT_GENERAL_ERROR);
      status = -1;
    }
  } else {
    send_error(o, out, r);
  }
  // A failed close of the output file also counts as failure, since write errors on a file can
  // surface only at close.
  if (file.valid() && file.reset() != 0) status = -1;
  dv::log_close();
  return status;
}
