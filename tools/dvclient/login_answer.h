// The server's answer to a login, read without taking a byte past it (the
// live stream follows at once): "LENGTH=<n>\r\n", then n bytes that end with
// "ZARN_ANSWER=<status>\r\n".
#pragma once

#include <cstddef>
#include <string>

class LoginAnswerReader {
 public:
  enum State { kMore, kGranted, kRefused, kBad };
  // The longest answer accepted; the login answers are 16 and 19 bytes.
  static constexpr size_t kMaxLengthLine = 32;
  static constexpr size_t kMaxBody = 4096;

  // How many bytes may be read next without reading past the answer.
  size_t wanted() const;
  // Takes bytes (at most wanted()); returns the state after them.
  State feed(const char* p, size_t n);
  State state() const { return state_; }
  // Why the answer was bad, for the user.
  const std::string& problem() const { return problem_; }
  // What was received so far, printable.
  std::string seen() const;

 private:
  State fail(std::string why);
  State finish_body();

  State state_ = kMore;
  bool in_body_ = false;
  size_t body_len_ = 0;
  std::string line_;
  std::string body_;
  std::string problem_;
};
