/*
 * Recognises archive command lines by their last bytes and reads their arguments. Bytes gather in
 * CommandBuffer until they end in CR LF. archive_match_command then lays each pattern of
 * kPatterns, in enum order, over the line's tail and cuts out the argument, whose length the
 * pattern's placeholder fixes. archive_parse_position reads that argument as two hex numbers, and
 * archive_parse_time reads it as a local date and time.
 */
#include "server/archive/archive_command.h"

#include <cstring>
#include <ctime>

#include "lib/platform/log.h"

namespace dv::server {

namespace {
// Indexed by ArchiveCommand value, with 0 for kNone. After each pattern's last '_' only the
// character count matters, so the placeholder text need not appear in a line.
const char* const kPatterns[ARCHIVE_COMMAND_COUNT + 1] = {
    "",
    "DISABLE_12\r\n",
    "ENABLE_12\r\n",
    "DISABLE_ALL\r\n",
    "ENABLE_ALL\r\n",
    "GET_LIST\r\n",
    "GET_INDEX_1234567812345678\r\n",
    "GOTO_INDEX_1234567812345678\r\n",
    "GET_PREV_INDEX_1234567812345678\r\n",
    "GOTO_PREV_INDEX_1234567812345678\r\n",
    "GET_TIME_dd/mm/yyyy,hh:mm:ss\r\n",
    "GOTO_TIME_dd/mm/yyyy,hh:mm:ss\r\n",
    "GET_FILE_LIST\r\n",
    "GET_START_STOP\r\n",
    "GET_ACTIV_dd/mm/yyyy,hh:mm:ss,dd/mm/yyyy,hh:mm:ss,123\r\n",
    "GET_PREV_EVENTS_dd/mm/yyyy,hh:mm:ss\r\n",
    "GET_NEXT_EVENTS_dd/mm/yyyy,hh:mm:ss\r\n",
    "GET_CUR_EVENTS_dd/mm/yyyy,hh:mm:ss\r\n",
    "GET_ALL_EVENTS_dd/mm/yyyy,hh:mm:ss,dd/mm/yyyy,hh:mm:ss\r\n",
    "SAFE_MODE_ON\r\n",
    "SAFE_MODE_OFF\r\n",
};
}  // namespace

const char* archive_command_pattern(ArchiveCommand c) {
  int i = static_cast<int>(c);
  return i >= 0 && i <= ARCHIVE_COMMAND_COUNT ? kPatterns[i] : "";
}

// For DISABLE_12 with CR LF (12 bytes, last '_' at 7), the line's last 12 bytes must begin
// DISABLE_, hold a 2-byte argument (12 - 7 - 3) without '_', end in CR LF and contain no NUL.
bool archive_tail_matches(std::string_view line, std::string_view pattern) {
  if (pattern.empty() || line.size() < pattern.size()) return false;
  std::string_view tail = line.substr(line.size() - pattern.size());
  size_t us = pattern.rfind('_');
  if (us == std::string_view::npos) return tail == pattern;
  if (tail.find('\0') != std::string_view::npos) return false;
  if (tail.substr(0, us + 1) != pattern.substr(0, us + 1)) return false;
  // The argument: after the '_', before the line end.
  std::string_view arg = tail.substr(us + 1, pattern.size() - us - 3);
  if (arg.find('_') != std::string_view::npos) return false;
  return tail.substr(pattern.size() - 2) == "\r\n";
}

MatchedCommand archive_match_command(std::string_view line) {
  MatchedCommand m;
  for (int i = 1; i <= ARCHIVE_COMMAND_COUNT; ++i) {
    std::string_view p = kPatterns[i];
    if (!archive_tail_matches(line, p)) continue;
    m.command = static_cast<ArchiveCommand>(i);
    size_t us = p.rfind('_');
    if (us != std::string_view::npos) {
      // For GET_INDEX_ (28 bytes, last '_' at 9), the argument starts at n - 18 and is 16 bytes
      // long.
      size_t from = line.size() - p.size() + us + 1;
      m.argument = std::string(line.substr(from, p.size() - us - 3));
    }
    return m;
  }
  // An activity query whose argument has not the fixed length (a bucket
  // count of more than three digits, say) is still an activity query: it
  // is answered as a refused one rather than left without a reply.
  size_t activ = line.rfind("GET_ACTIV_");
  // rfind takes the last GET_ACTIV_. The 12 bytes past its start cover the keyword and the two
  // closing bytes, so xGET_ACTIV_ with CR LF gives an empty argument.
  if (activ != std::string_view::npos && line.size() >= activ + 12) {
    m.command = ArchiveCommand::kGetActiv;
    m.argument = std::string(line.substr(activ + 10, line.size() - activ - 12));
  }
  return m;
}

uint32_t archive_hex_prefix(std::string_view text, bool* any) {
  uint32_t v = 0;
  *any = false;
  for (char c : text) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    // Digits beyond the eighth push the first ones out of the 32 bits; an empty text gives 0 with
    // *any false.
    v = (v << 4) | d;
    *any = true;
  }
  return v;
}

void archive_parse_position(std::string_view arg, uint32_t* file, int32_t* index) {
  std::string_view f = arg.substr(0, 8);
  // An argument of 8 characters or fewer leaves an empty index part, read as 0 and logged;
  // FFFFFFFF becomes -1 through the cast.
  std::string_view i = arg.size() > 8 ? arg.substr(8, 8) : std::string_view();
  bool any = false;
  *file = archive_hex_prefix(f, &any);
  if (!any) log_msg("invalid param: file_num=\"%.*s\"\n", static_cast<int>(f.size()), f.data());
  *index = static_cast<int32_t>(archive_hex_prefix(i, &any));
  if (!any) log_msg("invalid param: idx_num=\"%.*s\"\n", static_cast<int>(i.size()), i.data());
}

namespace {

bool two_digits(std::string_view s, size_t at, int* v) {
  if (at + 2 > s.size()) return false;
  if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  *v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

int days_in_month(int month, int year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

int64_t archive_parse_time(std::string_view text) {
  int day = 0, month = 0, y1 = 0, y2 = 0, hour = 0, minute = 0, second = 0;
  // Only the digit pairs are read, at fixed offsets: day 0, month 3, year 6 and 8, hour 11, minute
  // 14, second 17.
  bool digits = text.size() >= 19 && two_digits(text, 0, &day) && two_digits(text, 3, &month) &&
                two_digits(text, 6, &y1) && two_digits(text, 8, &y2) &&
                two_digits(text, 11, &hour) && two_digits(text, 14, &minute) &&
                two_digits(text, 17, &second);
  int year = y1 * 100 + y2;
  // The && order keeps days_in_month from seeing a month outside 1 to 12.
  bool valid = digits && month >= 1 && month <= 12 && year >= 1970 && day >= 1 &&
               day <= days_in_month(month, year) && hour <= 23 && minute <= 59 && second <= 59;
  int64_t t = -1;
  if (valid) {
    struct tm tm = {};
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 leaves the choice of daylight saving to mktime.
    tm.tm_isdst = -1;
    time_t r = mktime(&tm);
    t = r == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(r);
  }
  if (t < 0) {
    log_msg("Incorrect time: %i/%i/%i %i:%i:%i = %s\n", day, month, year, hour, minute, second,
            std::string(text.substr(0, 19)).c_str());
  }
  return t;
}

bool CommandBuffer::add(uint8_t byte, bool* shifted) {
  if (shifted != nullptr) *shifted = false;
  // A full buffer keeps its last 128 bytes and the new byte lands after them, so the line's last
  // 129 bytes stay; the longest pattern has 56.
  if (fill_ == kSize) {
    log_msg("Shift data\n");
    std::memmove(buf_, buf_ + kSize - kKeep, kKeep);
    fill_ = kKeep;
    if (shifted != nullptr) *shifted = true;
  }
  buf_[fill_++] = byte;
  // At least 3 bytes are needed, so a lone CR LF is not a line.
  return fill_ >= 3 && buf_[fill_ - 2] == '\r' && buf_[fill_ - 1] == '\n';
}

}  // namespace dv::server
