// The jpeg.stream role: after the login a client sends one line
//
//   GET_JPEG_STREAM camera width height quality period
//
// and receives pictures of that camera from snapbot, one unit each
// (u32 little-endian length n, then n bytes): n > 0 a JPEG file or, after a
// refused request, snapbot's error text with its NUL; n = 0 when the picture
// could not be found or read. Period -1 sends one picture, otherwise one
// every period milliseconds until the client goes or the server stops.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace dv::server {

struct JpegStreamRequest {
  int camera = 0;
  int width = 0;
  int height = 0;
  int quality = 0;
  int period = 0;  // milliseconds between pictures, -1 for one picture only
};

enum class JpegRequestCheck { kOk, kIncorrectCommand, kIncorrectRequest };

// Reads the five numbers of a request line and checks their ranges. A line
// that does not start with the command word or holds fewer than five numbers
// is an incorrect command; a number outside its range (also one too large
// for an int) an incorrect request. What follows the fifth number is ignored.
JpegRequestCheck parse_jpeg_stream_request(const char* line, JpegStreamRequest* out);

// Collects the request line from single bytes: carriage returns are
// skipped, a line feed or NUL ends the line once another character came
// before it (leading ones are skipped). The line has room for kMaxLine
// characters; one more makes the line too long, and the reader takes no
// further bytes.
class JpegRequestLine {
 public:
  static constexpr size_t kMaxLine = 255;
  enum Step { kMore, kComplete, kTooLong };

  Step push(char c);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool too_long_ = false;
};

struct JpegStreamParams {
  const char* config_path = nullptr;  // where [stream_N] private is read
  bool private_filter = false;        // the client is below access level 3
  volatile std::sig_atomic_t* stop = nullptr;
};

// Serves one connection to its end; the socket stays the caller's.
int jpeg_stream_service(int fd, const JpegStreamParams& p);

}  // namespace dv::server
