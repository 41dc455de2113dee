// The login of a client connection: LOGIN= and PASS= lines before the
// service, read through a line buffer of fixed size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dv::server {

// Collects bytes into lines ended by a line feed. The buffer holds 256 bytes:
// when a line grows past 255 bytes its last 128 bytes are moved to the front
// and reading goes on from there, so a line of any length costs no memory.
class LineReader {
 public:
  static constexpr size_t kCapacity = 256;
  static constexpr size_t kKeptOnOverflow = 128;

  // Takes one byte; true when it ended a line (then line() holds the line
  // without its line feed, trailing blanks and carriage return trimmed).
  bool push(char c);
  std::string_view line() const { return line_; }
  size_t pending() const { return len_; }

 private:
  char buf_[kCapacity];
  size_t len_ = 0;
  std::string line_;
};

// Asks the user store: user and password null when the client gave no user
// name. Returns 0 with *level set, or -1 when no user matched.
using LevelCheck = int (*)(const char* user, const char* password, int* level, void* ctx);

struct LoginStep {
  enum Kind { kNothing, kGranted, kRefused };
  Kind kind = kNothing;
  bool failed_check = false;  // the store matched nobody: the caller waits and counts it
  std::string user;           // the user name the answer was for ("" when none)
};

// The LOGIN=/PASS= exchange of one connection for a role needing a level.
class LoginDialog {
 public:
  static constexpr size_t kMaxField = 126;  // bytes kept of a user name or password
  static constexpr int kMaxFailures = 3;

  LoginDialog(int required_level, LevelCheck check, void* ctx)
      : required_(required_level), check_(check), ctx_(ctx) {}

  // One complete line. A PASS= line after a LOGIN= line decides: granted when
  // the level suffices, else refused (user and password forgotten, a new
  // LOGIN= is needed). Other lines change nothing.
  LoginStep on_line(std::string_view line);

  int level() const { return level_; }
  bool granted() const { return level_ >= required_; }
  int failures() const { return failures_; }
  bool gave_up() const { return failures_ >= kMaxFailures; }

 private:
  int required_;
  LevelCheck check_;
  void* ctx_;
  int level_ = 0;
  int failures_ = 0;
  bool login_given_ = false;
  std::string user_;
  std::string password_;
};

}  // namespace dv::server
