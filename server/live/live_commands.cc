#include "server/live/live_commands.h"

#include <cstring>
#include <string_view>

namespace dv::live {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex number right after the word at pos (every digit counts, so
// "STRIP_100" names 256, not 16); -1 without a digit. Saturates above 0xFFFF.
int stream_after(std::string_view line, size_t pos) {
  int value = -1;
  for (size_t i = pos; i < line.size(); ++i) {
    int d = hex_value(line[i]);
    if (d < 0) break;
    value = (value < 0 ? 0 : value * 16) + d;
    if (value > 0xFFFF) value = 0x10000;
  }
  return value;
}

}  // namespace

Command parse_command_line(const char* line, size_t length) {
  std::string_view s(line, length);
  Command c;
  constexpr std::string_view kNext = "NEXT_INDEX\r\n";
  if (s.size() >= kNext.size() && s.substr(s.size() - kNext.size()) == kNext) {
    c.kind = CommandKind::kNextIndex;
    return c;
  }
  // UNSTRIP_ contains STRIP_: the longer word is looked for first.
  for (auto [word, kind] : {std::pair{std::string_view("UNSTRIP_"), CommandKind::kUnstrip},
                            std::pair{std::string_view("STRIP_"), CommandKind::kStrip}}) {
    size_t at = s.find(word);
    if (at == std::string_view::npos) continue;
    int v = stream_after(s, at + word.size());
    if (v >= 0 && v < 256) {
      c.kind = kind;
      c.stream = v;
    }
    return c;
  }
  return c;
}

Command CommandBuffer::feed(uint8_t byte) {
  buf_[fill_++] = static_cast<char>(byte);
  if (fill_ >= 3 && buf_[fill_ - 2] == '\r' && buf_[fill_ - 1] == '\n') {
    Command c = parse_command_line(buf_, fill_);
    fill_ = 0;
    return c;
  }
  if (fill_ == kSize) {
    std::memmove(buf_, buf_ + kSize / 2, kSize / 2);
    fill_ = kSize / 2;
  }
  return {};
}

}  // namespace dv::live
