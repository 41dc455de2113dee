// The text commands of the archive playback services (video.archive and
// video.events): the command buffer that gathers a line from the socket, the
// recognition of a line by its tail, and the readers of the arguments
// (positions in hex, local times). No I/O: the service runs what is matched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dv::server {

// In the order they are tried; the first match wins.
enum class ArchiveCommand {
  kNone = 0,
  kDisable,        // DISABLE_12
  kEnable,         // ENABLE_12
  kDisableAll,     // DISABLE_ALL
  kEnableAll,      // ENABLE_ALL
  kGetList,        // GET_LIST
  kGetIndex,       // GET_INDEX_<file 8 hex><index 8 hex>
  kGotoIndex,      // GOTO_INDEX_...
  kGetPrevIndex,   // GET_PREV_INDEX_...
  kGotoPrevIndex,  // GOTO_PREV_INDEX_...
  kGetTime,        // GET_TIME_dd/mm/yyyy,hh:mm:ss
  kGotoTime,       // GOTO_TIME_...
  kGetFileList,    // GET_FILE_LIST
  kGetStartStop,   // GET_START_STOP
  kGetActiv,       // GET_ACTIV_<from>,<to>,<3 digits>
  kGetPrevEvents,  // GET_PREV_EVENTS_<time>
  kGetNextEvents,  // GET_NEXT_EVENTS_<time>
  kGetCurEvents,   // GET_CUR_EVENTS_<time>
  kGetAllEvents,   // GET_ALL_EVENTS_<from>,<to>
  kSafeModeOn,     // SAFE_MODE_ON
  kSafeModeOff,    // SAFE_MODE_OFF
};
inline constexpr int ARCHIVE_COMMAND_COUNT = 20;

// The pattern of a command, "\r\n" included ("" for kNone).
const char* archive_command_pattern(ArchiveCommand c);

// Whether the end of line (n bytes, "\r\n" included) matches pattern: the
// pattern is laid over the line's last bytes; up to its last '_' they must
// be equal, after it only the count of characters must agree, and the
// argument holds no '_' and no NUL. A pattern without '_' must be equal.
bool archive_tail_matches(std::string_view line, std::string_view pattern);

struct MatchedCommand {
  ArchiveCommand command = ArchiveCommand::kNone;
  std::string argument;  // the text after the pattern's last '_', without "\r\n"
};
// A line that matches no pattern but holds "GET_ACTIV_" is taken as an
// activity query with the text after it as its argument (of the wrong
// length, so the query refuses it with its error answer).
MatchedCommand archive_match_command(std::string_view line);

// A hexadecimal number from the start of text, read up to its first non-hex
// character, taken modulo 2^32. *any: whether a digit was read.
uint32_t archive_hex_prefix(std::string_view text, bool* any);

// The position argument: 8 hex digits of file number, 8 of index (a signed
// 32-bit value). Logs "invalid param: ..." for a part without digits (the
// file number is then 0, the index 0).
void archive_parse_position(std::string_view arg, uint32_t* file, int32_t* index);

// "dd/mm/yyyy,hh:mm:ss" in local time (daylight saving left to the system),
// as seconds since 1970. -1 (logged "Incorrect time: ...") for a text that is
// not a real date and time: digits where digits belong, month 1-12, a day
// the month has, hour 0-23, minute and second 0-59.
int64_t archive_parse_time(std::string_view text);

// The 256-byte buffer a command line gathers in. A line longer than the
// buffer keeps its last bytes: when the buffer is full its last 128 bytes
// move to the front and filling goes on after them, so every kept byte
// stays (commands are recognised by their tail).
class CommandBuffer {
 public:
  static constexpr size_t kSize = 256;
  static constexpr size_t kKeep = 128;
  // Adds one byte; true when the buffer now holds a whole line (at least 3
  // bytes ending in "\r\n"). *shifted: the buffer was shifted first.
  bool add(uint8_t byte, bool* shifted = nullptr);
  std::string_view line() const {
    return std::string_view(reinterpret_cast<const char*>(buf_), fill_);
  }
  void clear() { fill_ = 0; }
  size_t size() const { return fill_; }

 private:
  uint8_t buf_[kSize] = {};
  size_t fill_ = 0;
};

}  // namespace dv::server
