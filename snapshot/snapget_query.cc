/*
 * Turns a CGI query string into a Query by splitting it at '&' or ';', percent-decoding each key
 * and value, mapping long or short key names to a field with its range, and reading the value as a
 * plain decimal. A later pair for the same key overwrites an earlier one, so the last one wins.
 * Unknown keys are skipped but must still decode. Parsing stops at the first problem, leaving any
 * fields already set in *q, and a query without a camera key is refused.
 */
#include "snapshot/snapget_query.h"

#include <string_view>

namespace snapget {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes and '+' decoded; false for a broken escape.
bool decode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // An escape needs two characters after the '%': for "%4", i = 0 and size 2, so 2 >= 2
      // refuses it.
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Any byte may result, NUL included; number() later rejects anything that is not a digit.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out->push_back(c);
  }
  return true;
}

// A plain decimal number of at most 9 digits within [min, max].
bool number(const std::string& s, int min, int max, int* out) {
  // Nine digits keep v at most 999,999,999, below INT_MAX, so the loop cannot overflow; longer
  // values, signs, spaces and empty values are refused.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool parse_query(const char* text, size_t length, Query* q, std::string* why) {
  // Only length bytes are read, so the text need not end in a NUL.
  if (text == nullptr) {
    *why = "no query string";
    return false;
  }
  if (length > kMaxQuery) {
    *why = "query string too long";
    return false;
  }
  std::string_view rest(text, length);
  bool have_camera = false;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("&;");
    std::string_view pair = rest.substr(0, end);
    // A trailing separator leaves rest empty and ends the loop; empty pairs such as those in "&&"
    // are skipped below.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // A pair without '=' gets an empty value, which number() refuses for a known key, so "camera"
    // alone fails.
    if (!decode(pair.substr(0, eq), &key) ||
        !decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value)) {
      *why = "broken escape";
      return false;
    }
    int* slot = nullptr;
    int min = 0, max = 0;
    if (key == "camera" || key == "c") {
      slot = &q->camera, min = 0, max = 3;
      have_camera = true;
    } else if (key == "width" || key == "w") {
      slot = &q->width, min = 10, max = 1280;
    } else if (key == "height" || key == "h") {
      slot = &q->height, min = 10, max = 1024;
    } else if (key == "quality" || key == "q") {
      slot = &q->quality, min = 1, max = 100;
    } else {
      // Reached only after decoding, so a broken escape under an unknown key still fails the whole
      // query.
      continue;
    }
    if (!number(value, min, max, slot)) {
      *why = "bad value of " + key;
      return false;
    }
  }
  if (!have_camera) {
    *why = "no camera";
    return false;
  }
  return true;
}

}  // namespace snapget
