/*
 * Splits client bytes into trimmed lines and runs the LOGIN=/PASS= exchange against a level-check
 * callback. LineReader::push collects bytes until a line feed, then line() is handed to
 * LoginDialog::on_line, which keeps the user name from LOGIN= and, on a later PASS=, asks check_
 * for a level and grants or forgets the login.
 */
#include "server/login_dialog.h"

#include <cstring>

namespace dv::server {
namespace {

bool is_trailing_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The field after a prefix, as a C string would hold it (up to a NUL), cut.
std::string field(std::string_view line, size_t prefix_len) {
  std::string_view rest = line.substr(prefix_len);
  rest = rest.substr(0, rest.find('\0'));
  return std::string(rest.substr(0, LoginDialog::kMaxField));
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool LineReader::push(char c) {
  if (c == '\n') {
    size_t n = len_;
    while (n > 0 && is_trailing_blank(buf_[n - 1])) --n;
    line_.assign(buf_, n);
    len_ = 0;
    return true;
  }
  buf_[len_++] = c;
  // For example, a 300-byte line keeps its bytes 128 to 299, 172 in all: at 256 bytes, bytes
  // 128..255 move to the front, and 44 more follow.
  if (len_ == kCapacity) {
    std::memmove(buf_, buf_ + kCapacity - kKeptOnOverflow, kKeptOnOverflow);
    len_ = kKeptOnOverflow;
  }
  return false;
}

LoginStep LoginDialog::on_line(std::string_view line) {
  LoginStep step;
  if (starts_with(line, "LOGIN=")) {
    user_ = field(line, 6);
    login_given_ = true;
    return step;
  }
  if (!starts_with(line, "PASS=") || !login_given_) return step;
  password_ = field(line, 5);
  // Reset first so that a failed check leaves no level from an earlier PASS= for granted() to see.
  level_ = 0;
  int level = 0;
  if (user_.empty()) {
    // An empty user name asks with null user and password; a failure here is neither flagged nor
    // counted.
    if (check_(nullptr, nullptr, &level, ctx_) == 0) level_ = level;
  } else if (check_(user_.c_str(), password_.c_str(), &level, ctx_) == 0) {
    level_ = level;
  } else {
    step.failed_check = true;
    ++failures_;
  }
  step.user = user_;
  if (granted()) {
    step.kind = LoginStep::kGranted;
  } else {
    step.kind = LoginStep::kRefused;
    user_.clear();
    password_.clear();
    // Clearing login_given_ makes the next PASS= be ignored until a new LOGIN= arrives.
    login_given_ = false;
  }
  return step;
}

}  // namespace dv::server
