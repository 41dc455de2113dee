/*
 * Splits a longer text one "caption separator value" line at a time and strips quotes and blanks
 * from strings in place, all with C linkage. Callers walk a text by feeding each return value back
 * as the next start.
 */
#include "lib/users/user_lines.h"

#include <cstring>

namespace {

bool is_lead_blank(char c) { return c == ' ' || c == '\t'; }

bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\'' || c == '"'; }

}  // namespace

extern "C" int SplitStringToCaptionAndParameter(const char* text, char separator, int start,
                                                char* caption, char* value) {
  caption[0] = '\0';
  value[0] = '\0';
  if (text == nullptr || start < 0) return -1;
  const char* line = text + start;
  const char* lf = std::strchr(line, '\n');
  size_t len = lf != nullptr ? static_cast<size_t>(lf - line) : std::strlen(line);
  // Example: "  KEY = \t value\r\n" has its line feed at 16, so len is 16, then 15 once the CR is
  // dropped. The caption comes out "KEY " because only leading blanks are skipped.
  if (len > 0 && line[len - 1] == '\r') --len;
  const char* end = line + len;

  const char* sep = nullptr;
  if (separator != '\0') {
    sep = static_cast<const char*>(std::memchr(line, separator, len));
  }
  const char* p = line;
  const char* caption_end = sep != nullptr ? sep : end;
  while (p < caption_end && is_lead_blank(*p)) ++p;
  size_t n = 0;
  for (; p < caption_end && n < USER_CAPTION_MAX; ++p) caption[n++] = *p;
  caption[n] = '\0';

  if (sep != nullptr) {
    p = sep + 1;
    while (p < end && is_lead_blank(*p)) ++p;
    n = 0;
    for (; p < end && n < USER_VALUE_MAX; ++p) {
      if (*p != separator) value[n++] = *p;
    }
    value[n] = '\0';
  }
  if (lf == nullptr) return -1;
  return static_cast<int>(lf - text) + 1;
}

extern "C" char* StrTrimQuotes(char* text) {
  if (text == nullptr) return text;
  size_t len = std::strlen(text);
  while (len > 0 && is_trim_byte(text[len - 1])) --len;
  text[len] = '\0';
  size_t lead = 0;
  while (lead < len && is_trim_byte(text[lead])) ++lead;
  // Copies len - lead + 1 bytes so that the terminating NUL moves along with the text.
  if (lead > 0) std::memmove(text, text + lead, len - lead + 1);
  return text;
}
