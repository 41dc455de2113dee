// The client's command lines (STRIP_xx, UNSTRIP_xx, NEXT_INDEX) and the
// 256-byte buffer they are gathered in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dv::live {

enum class CommandKind { kNone, kStrip, kUnstrip, kNextIndex };

struct Command {
  CommandKind kind = CommandKind::kNone;
  int stream = -1;  // kStrip / kUnstrip
};

// One complete line, "\r\n" included.
Command parse_command_line(const char* line, size_t length);

// Gathers bytes into lines. A buffer that fills without a line end keeps its
// last half and goes on, so an endless line neither grows nor wedges it.
class CommandBuffer {
 public:
  static constexpr size_t kSize = 256;
  // Takes one byte; returns the command when it completed a line.
  Command feed(uint8_t byte);

 private:
  char buf_[kSize] = {};
  size_t fill_ = 0;
};

}  // namespace dv::live
