#include "server/jpeg_stream.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/inistore/ini_store.h"
#include "lib/platform/fileio.h"
#include "lib/platform/le.h"
#include "lib/platform/log.h"
#include "lib/snapbot/snapbot.h"
#include "server/socket_io.h"

namespace dv::server {
namespace {

constexpr const char kCommandWord[] = "GET_JPEG_STREAM";
constexpr size_t kPiece = 4096;
// Longest single wait for the request line, so that a vanished peer is
// noticed by the probe.
constexpr int kWaitSliceMs = 5000;

struct Range {
  long long low, high;
};
constexpr Range kCamera{0, 3}, kWidth{21, 352}, kHeight{21, 288}, kQuality{1, 100},
    kPeriod{-1, 100000};

// One decimal number as scanf's %d takes it: blanks, an optional sign,
// digits. Values beyond any range are held at a bound (still out of range).
bool read_number(const char** s, long long* out) {
  const char* p = *s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v < 1000000000000LL) v = v * 10 + (*p - '0');
  }
  *out = negative ? -v : v;
  *s = p;
  return true;
}

bool in_range(long long v, Range r) { return v >= r.low && v <= r.high; }

bool camera_is_private(const char* config_path, int camera) {
  if (config_path == nullptr) return false;
  ConfigHandle* h = ConfigOpen(config_path, 0);
  if (h == nullptr) return false;
  char section[16];
  std::snprintf(section, sizeof section, "stream_%d", camera);
  int32_t priv = 0;
  const bool is_private = ConfigGetInt(h, &priv, section, "private") == 0 && priv != 0;
  ConfigClose(h);
  return is_private;
}

// The refusals go out in one write each, their NUL included; the connection
// ends after them whatever the write did.
void refuse(int fd, const char* text) {
  (void)::send(fd, text, std::strlen(text) + 1, MSG_NOSIGNAL);
}

enum class LineEnd { kLine, kTooLong, kFailed };

LineEnd read_request_line(int fd, volatile std::sig_atomic_t* stop, JpegRequestLine* line) {
  for (;;) {
    if (*stop) return LineEnd::kFailed;
    int r = wait_readable(fd, kWaitSliceMs);
    if (r < 0 && errno != EINTR) return LineEnd::kFailed;
    if (r == 0 && !peer_alive(fd)) return LineEnd::kFailed;
    if (r <= 0) continue;
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 0) return LineEnd::kLine;  // what came before the end is the request
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      dv::log_msg("Can't receive command from socket.");
      return LineEnd::kFailed;
    }
    JpegRequestLine::Step step = line->push(c);
    if (step == JpegRequestLine::kComplete) return LineEnd::kLine;
    if (step == JpegRequestLine::kTooLong) return LineEnd::kTooLong;
  }
}

class PictureSender {
 public:
  PictureSender(int fd, const JpegStreamRequest& rq, volatile std::sig_atomic_t* stop)
      : fd_(fd), rq_(rq), stop_(stop) {}

  // One unit; false when the connection cannot go on.
  bool send_one() {
    int r = ask_robot_for_jpeg(rq_.camera, rq_.width, rq_.height, rq_.quality, stop_);
    if (r < 0) return send_error_text(r);
    char* path = generate_path_to_cached_image(rq_.camera, rq_.width, rq_.height);
    if (path == nullptr) {
      dv::log_msg("error: generate_path_to_cached_image returned -1!\n");
      return send_length(0);
    }
    bool ok = send_file(path);
    std::free(path);
    return ok;
  }

 private:
  bool send_length(uint32_t n) {
    uint8_t b[4];
    dv::put_u32le(b, n);
    return send_all(fd_, b, sizeof b, stop_) > 0;
  }

  bool send_error_text(int code) {
    char* text = get_error_string(code);
    if (text == nullptr) {
      dv::log_msg("Serious error: can't get error string");
      return send_length(0);
    }
    const size_t n = std::strlen(text) + 1;
    bool ok = send_length(static_cast<uint32_t>(n)) && send_all(fd_, text, n, stop_) > 0;
    std::free(text);
    return ok;
  }

  // The file as it was opened: its size and its bytes come from the one
  // descriptor, so a picture replaced meanwhile cannot make the length and
  // the bytes disagree.
  bool send_file(const char* path) {
    dv::UniqueFd in(snapbot_open_cached_image(rq_.camera, rq_.width, rq_.height));
    if (!in.valid()) {
      dv::log_msg("Can't fopen %s", path);
      return send_length(0);
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || st.st_size < 0 || st.st_size > UINT32_MAX) {
      dv::log_msg("Can't stat %s", path);
      return send_length(0);
    }
    uint64_t left = static_cast<uint64_t>(st.st_size);
    if (!send_length(static_cast<uint32_t>(left))) return false;
    char buf[kPiece];
    while (left > 0) {
      if (*stop_) return false;
      const size_t want = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
      ssize_t n = ::read(in.get(), buf, want);
      if (n < 0 && errno == EINTR) continue;
      // The length is out already: a short file would leave the client
      // reading the next unit's bytes as picture, so the stream ends here.
      if (n <= 0) {
        dv::log_msg("Can't read %s", path);
        return false;
      }
      if (send_all(fd_, buf, static_cast<size_t>(n), stop_) <= 0) return false;
      left -= static_cast<uint64_t>(n);
    }
    return true;
  }

  int fd_;
  JpegStreamRequest rq_;
  volatile std::sig_atomic_t* stop_;
};

// Waits until the period since `start` is over. What the client sends
// meanwhile is read and dropped, so that it neither hurries the next picture
// nor fills the socket; false when the client closed or the server stops.
bool wait_period(int fd, double start, int period_ms, volatile std::sig_atomic_t* stop) {
  const double until = start + period_ms / 1000.0;
  char sink[256];
  for (;;) {
    if (*stop) return false;
    const double left = until - monotonic_seconds();
    if (left <= 0) return true;
    int r = wait_readable(fd, static_cast<int>(left * 1000.0) + 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) continue;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
}

}  // namespace

JpegRequestCheck parse_jpeg_stream_request(const char* line, JpegStreamRequest* out) {
  if (std::strncmp(line, kCommandWord, sizeof kCommandWord - 1) != 0) {
    return JpegRequestCheck::kIncorrectCommand;
  }
  const char* p = line + sizeof kCommandWord - 1;
  long long v[5];
  for (long long& x : v) {
    if (!read_number(&p, &x)) return JpegRequestCheck::kIncorrectCommand;
  }
  if (!in_range(v[0], kCamera) || !in_range(v[1], kWidth) || !in_range(v[2], kHeight) ||
      !in_range(v[3], kQuality) || !in_range(v[4], kPeriod)) {
    return JpegRequestCheck::kIncorrectRequest;
  }
  out->camera = static_cast<int>(v[0]);
  out->width = static_cast<int>(v[1]);
  out->height = static_cast<int>(v[2]);
  out->quality = static_cast<int>(v[3]);
  out->period = static_cast<int>(v[4]);
  return JpegRequestCheck::kOk;
}

JpegRequestLine::Step JpegRequestLine::push(char c) {
  if (too_long_) return kTooLong;
  if (c == '\r') return kMore;
  if (c == '\n' || c == '\0') return text_.empty() ? kMore : kComplete;
  if (text_.size() == kMaxLine) {
    too_long_ = true;
    return kTooLong;
  }
  text_.push_back(c);
  return kMore;
}

int jpeg_stream_service(int fd, const JpegStreamParams& p) {
  JpegRequestLine line;
  LineEnd end = read_request_line(fd, p.stop, &line);
  if (end == LineEnd::kFailed) return 0;
  JpegStreamRequest rq;
  JpegRequestCheck check = end == LineEnd::kTooLong
                               ? JpegRequestCheck::kIncorrectCommand
                               : parse_jpeg_stream_request(line.text().c_str(), &rq);
  if (check == JpegRequestCheck::kIncorrectCommand) {
    dv::log_msg("Incorrect command received: %s", line.text().c_str());
    refuse(fd, "Incorrect command");
    return 0;
  }
  if (check == JpegRequestCheck::kIncorrectRequest) {
    dv::log_msg("Incorrect request.");
    refuse(fd, "Incorrect request");
    return 0;
  }
  if (p.private_filter && camera_is_private(p.config_path, rq.camera)) {
    dv::log_msg("Private camera.");
    refuse(fd, "Private camera");
    return 0;
  }

  PictureSender sender(fd, rq, p.stop);
  while (!*p.stop) {
    const double start = monotonic_seconds();
    if (!sender.send_one()) break;
    if (rq.period == -1) break;
    if (!wait_period(fd, start, rq.period, p.stop)) break;
    if (!peer_alive(fd)) break;
  }
  return 0;
}

}  // namespace dv::server
