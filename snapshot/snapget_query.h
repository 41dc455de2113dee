// snapget's CGI query string: "camera=0&width=352&height=288&quality=75"
// (short keys c, w, h, q too). Pairs are separated by '&' or ';', values
// are decimal numbers, percent-escapes and '+' are decoded, unknown keys are
// ignored. The text comes from the web server's client: anything is
// possible, so every value is checked and nothing is trusted.
#pragma once

#include <cstddef>
#include <string>

namespace snapget {

// Longest query string taken at all.
inline constexpr size_t kMaxQuery = 1024;

struct Query {
  int camera = -1;  // required
  int width = 352;
  int height = 288;
  int quality = 75;
};

// Parses text into *q (which starts from the defaults). Returns true when
// every known key has a valid number in range (camera 0..3, width 10..1280,
// height 10..1024, quality 1..100) and the camera is given; *why names the
// first problem otherwise.
bool parse_query(const char* text, size_t length, Query* q, std::string* why);

}  // namespace snapget
