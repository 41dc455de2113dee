/*
 * Converts between command-line time text and seconds since 1970 in the local time zone, and
 * formats times and lengths of time for messages.
 */
#include "tools/dvexport/time_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace dvexport {

bool parse_time(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Thirteen or more digits are refused so that stoll cannot overflow.
    if (text.size() > 12) return false;
    *out = std::stoll(text);
    return true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  char sep = 0;
  // Both %n store to `used`, so it ends after the minutes or after the seconds. n is 6 without
  // seconds and 7 with them, and any trailing text leaves used short of the size.
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n:%2d%n", &y, &mo, &d, &sep, &h, &mi,
                      &used, &s, &used);
  if ((n != 6 && n != 7) || (sep != ' ' && sep != 'T') || static_cast<size_t>(used) != text.size())
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || y < 1970) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  // mktime moves day overflow into the next month, so "02-31" comes back with a different day and
  // is rejected.
  if (t == static_cast<time_t>(-1) || tm.tm_mday != d) return false;  // 31 February
  *out = static_cast<int64_t>(t);
  return true;
}

std::string format_time(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char b[40];
  if (localtime_r(&tt, &tm) == nullptr || std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    std::snprintf(b, sizeof b, "%lld", static_cast<long long>(t));
  return b;
}

std::string format_duration(double seconds) {
  const long long s = std::llround(seconds < 0 ? 0 : seconds);
  char b[40];
  // For example, 65 gives "1:05" and 3723 gives "1:02:03"; negative lengths count as 0.
  if (s < 60)
    std::snprintf(b, sizeof b, "%lld s", s);
  else if (s < 3600)
    std::snprintf(b, sizeof b, "%lld:%02lld", s / 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return b;
}

}  // namespace dvexport
