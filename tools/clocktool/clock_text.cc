/*
 * Converts clock text to seconds since 1970 and back, in local time or UTC. Parsing marks every
 * field strptime may fill and lets timegm or mktime resolve the other fields as zeros. It then
 * converts the result back and refuses the text when any field it named reads back different.
 * Formatting is gmtime_r or localtime_r followed by strftime into a fixed buffer.
 */
#include "tools/clocktool/clock_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace clocktool {
namespace {

// A field strptime did not touch keeps this mark.
constexpr int kUnset = INT_MIN;

// INT_MIN cannot come from strptime, so it tells reads_back which fields the format never named.
struct tm marked_tm() {
  struct tm tm {};
  tm.tm_sec = tm.tm_min = tm.tm_hour = tm.tm_mday = tm.tm_mon = tm.tm_year = kUnset;
  return tm;
}

// An unnamed year becomes 0, that is 1900, so text with only %H:%M resolves before 1970 and is
// refused.
void zero_unset(struct tm* tm) {
  for (int* f : {&tm->tm_sec, &tm->tm_min, &tm->tm_hour, &tm->tm_mday, &tm->tm_mon, &tm->tm_year})
    if (*f == kUnset) *f = 0;
}

// Whether every field the text named reads back unchanged from the second it
// resolved to (mktime and timegm carry a 31st of February into March, and a
// local time in the spring gap an hour on).
bool reads_back(const struct tm& named, const struct tm& back) {
  auto same = [](int want, int got) { return want == kUnset || want == got; };
  return same(named.tm_sec, back.tm_sec) && same(named.tm_min, back.tm_min) &&
         same(named.tm_hour, back.tm_hour) && same(named.tm_mday, back.tm_mday) &&
         same(named.tm_mon, back.tm_mon) && same(named.tm_year, back.tm_year);
}

}  // namespace

ParseResult parse_clock_text(const std::string& text, const std::string& format, bool utc,
                             int64_t* seconds) {
  if (text.empty()) return ParseResult::kEmpty;
  struct tm named = marked_tm();
  const char* end = strptime(text.c_str(), format.c_str(), &named);
  if (end == nullptr) return ParseResult::kNoMatch;
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return ParseResult::kNoMatch;

  struct tm fields = named;
  zero_unset(&fields);
  time_t t;
  struct tm back {};
  if (utc) {
    struct tm pass = fields;
    t = timegm(&pass);
    if (t == static_cast<time_t>(-1) || gmtime_r(&t, &back) == nullptr)
      return ParseResult::kImpossible;
  } else {
    struct tm first = fields;
    // Example: 01/07 12:00 in CET first resolves as standard time to 11:00 UTC, which localtime_r
    // reports as summer time. The second pass, with tm_isdst 1, gives 10:00 UTC, the second the
    // text names.
    first.tm_isdst = 0;
    time_t t1 = mktime(&first);
    struct tm then {};
    if (t1 == static_cast<time_t>(-1) || localtime_r(&t1, &then) == nullptr)
      return ParseResult::kImpossible;
    struct tm second = fields;
    second.tm_isdst = then.tm_isdst > 0 ? 1 : 0;
    t = mktime(&second);
    if (t == static_cast<time_t>(-1) || localtime_r(&t, &back) == nullptr)
      return ParseResult::kImpossible;
  }
  // A result of -1 is refused above even when it is the real second 31/12/1969 23:59:59 UTC, and t
  // < 0 refuses every earlier second.
  if (t < 0 || !reads_back(named, back)) return ParseResult::kImpossible;
  *seconds = static_cast<int64_t>(t);
  return ParseResult::kOk;
}

bool format_clock_text(int64_t t, const std::string& format, bool utc, std::string* out) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if ((utc ? gmtime_r(&tt, &tm) : localtime_r(&tt, &tm)) == nullptr) return false;
  char buf[512];
  size_t n = strftime(buf, sizeof buf, format.c_str(), &tm);
  if (n == 0) return false;
  out->assign(buf, n);
  return true;
}

bool parse_offset(const char* text, int64_t* seconds) {
  // strtoll would skip a leading blank and would read empty text as 0 without error, so both are
  // refused here first.
  if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text)))
    return false;
  char* end;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *seconds = v;
  return true;
}

}  // namespace clocktool
