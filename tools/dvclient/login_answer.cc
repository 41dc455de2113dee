/*
 * Reads the login answer as a small state machine. Header bytes are taken one at a time and
 * checked against "LENGTH=", and the digits become the body length. Exactly that many body bytes
 * are then gathered, and the last ZARN_ANSWER= status decides granted, refused or bad. wanted()
 * tells the caller how much to read, so no byte past the answer is taken.
 */
#include "tools/dvclient/login_answer.h"

#include <cctype>
#include <cstdio>

namespace {

constexpr const char* kLengthPrefix = "LENGTH=";
constexpr const char* kStatusPrefix = "ZARN_ANSWER=";

// Escapes CR, LF and unprintable bytes for messages, so byte 0x07 shows as \x07 and a CR LF shows
// as the four characters \r\n.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (std::isprint(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

size_t LoginAnswerReader::wanted() const {
  if (state_ != kMore) return 0;
  // One byte at a time before the body, since the header's end is only known at LF; after that,
  // exactly the bytes still missing.
  return in_body_ ? body_len_ - body_.size() : 1;
}

LoginAnswerReader::State LoginAnswerReader::fail(std::string why) {
  problem_ = std::move(why);
  state_ = kBad;
  return state_;
}

LoginAnswerReader::State LoginAnswerReader::feed(const char* p, size_t n) {
  for (size_t i = 0; i < n && state_ == kMore; ++i) {
    const char c = p[i];
    if (in_body_) {
      body_ += c;
      if (body_.size() == body_len_) return finish_body();
      continue;
    }
    line_ += c;
    const size_t have = line_.size();
    const std::string prefix = kLengthPrefix;
    // Each byte must match "LENGTH=" so far, so "LENX" fails at its fourth byte.
    if (have <= prefix.size()) {
      if (line_.compare(0, have, prefix, 0, have) != 0) {
        return fail("the answer does not begin with LENGTH=");
      }
      continue;
    }
    if (c == '\n') {
      // The line has at least 8 bytes here, and the length check demands at least one digit, so
      // "LENGTH=\r\n" fails.
      if (line_[have - 2] != '\r' || have < prefix.size() + 3) {
        return fail("the LENGTH line is not a number ended by CR LF");
      }
      size_t len = 0;
      for (size_t k = prefix.size(); k < have - 2; ++k) {
        const char d = line_[k];
        if (d < '0' || d > '9') return fail("the LENGTH line is not a number ended by CR LF");
        len = len * 10 + static_cast<size_t>(d - '0');
        // Checked after each digit, so "LENGTH=5000" fails at its fourth digit and len cannot
        // overflow.
        if (len > kMaxBody) return fail("the answer claims more than 4096 bytes");
      }
      if (len == 0) return fail("the answer is empty");
      body_len_ = len;
      in_body_ = true;
      continue;
    }
    // Non-digits are only caught at LF, so this cap stops a header that never ends.
    if (have >= kMaxLengthLine) return fail("the LENGTH line is too long");
  }
  return state_;
}

LoginAnswerReader::State LoginAnswerReader::finish_body() {
  const size_t end = body_.size();
  if (end < 2 || body_.compare(end - 2, 2, "\r\n") != 0) {
    return fail("the answer does not end with CR LF");
  }
  const size_t start = body_.rfind(kStatusPrefix);
  if (start == std::string::npos) return fail("the answer holds no ZARN_ANSWER= status");
  // 12 is the prefix length: body "ZARN_ANSWER=OK\r\n" gives status "OK", and
  // "ZARN_ANSWER=ERROR\r\n" gives a refusal.
  const std::string status = body_.substr(start + 12, end - 2 - (start + 12));
  if (status == "OK") {
    state_ = kGranted;
  } else if (status.compare(0, 5, "ERROR") == 0) {
    state_ = kRefused;
  } else {
    return fail("unknown status '" + printable(status) + "'");
  }
  return state_;
}

std::string LoginAnswerReader::seen() const { return printable(line_ + body_); }
