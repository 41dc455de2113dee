/*
 * Text helpers for the setup service. parse_flat_settings splits a PUT payload into key/value
 * pairs. SplitStringToCaptionAndParameter reads one shell-style line at a time, and caption_values
 * and find_caption loop it over a whole text. GetWord, first_word and text_to_long pick words and
 * numbers out of command output. All of them read string_views of the caller's text and copy out
 * only the pieces they return.
 */
#include "server/setup/setup_flat.h"

#include <climits>

namespace dv::setup {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

FlatPairs parse_flat_settings(std::string_view payload) {
  // Text after the first NUL is dropped before splitting, so "Z=after\0HIDDEN=1" reads as Z=after
  // alone.
  size_t nul = payload.find('\0');
  if (nul != std::string_view::npos) payload = payload.substr(0, nul);
  FlatPairs out;
  size_t pos = 0;
  while (pos < payload.size()) {
    size_t end = payload.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = payload.size();
    std::string_view line = payload.substr(pos, end - pos);
    // Skips exactly one line-end byte, so CR LF leaves an empty line that the next round skips.
    pos = end + 1;
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key.size() > kFlatKeyMax || value.size() > kFlatValueMax) continue;
    // A second '=' anywhere drops the line: "A=b=c" gives no pair.
    if (value.find('=') != std::string_view::npos) continue;
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

void AppendParam(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->push_back('=');
  out->append(value);
  // An empty value still gets its line feed, so ("C", "") appends "C=\n".
  if (value.empty() || value.back() != '\n') out->push_back('\n');
}

std::string StrTrimQuotes(std::string_view s) {
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\'' || c == '"'; };
  size_t b = 0, e = s.size();
  while (b < e && trimmed(s[b])) ++b;
  while (e > b && trimmed(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

long SplitStringToCaptionAndParameter(std::string_view text, char sep, size_t start,
                                      std::string* caption, std::string* value) {
  caption->clear();
  value->clear();
  if (start >= text.size()) return -1;
  size_t lf = text.find('\n', start);
  size_t end = lf == std::string_view::npos ? text.size() : lf;
  std::string_view line = text.substr(start, end - start);
  // A CR before the LF is removed, so DOS-style lines give the same captions and values.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t at = line.find(sep);
  // With at == npos, substr(0, npos) takes the whole line, so a line without sep is all caption
  // with an empty value.
  std::string_view cap = skip_blanks(line.substr(0, at));
  caption->assign(cap.substr(0, 38));
  if (at != std::string_view::npos) {
    for (char c : skip_blanks(line.substr(at + 1))) {
      // Further separators are dropped rather than ending the value: the value "a=b" comes out as
      // "ab".
      if (c == sep) continue;
      if (value->size() >= 510) break;
      value->push_back(c);
    }
  }
  // -1 also when the LF is the text's last byte. A single trailing LF adds no pair, while a final
  // empty line ("...\n\n") adds one empty pair.
  if (lf == std::string_view::npos || lf + 1 >= text.size()) return -1;
  return static_cast<long>(lf + 1);
}

FlatPairs caption_values(std::string_view text, char sep) {
  FlatPairs out;
  std::string cap, val;
  long pos = 0;
  while (pos >= 0 && static_cast<size_t>(pos) < text.size()) {
    pos = SplitStringToCaptionAndParameter(text, sep, static_cast<size_t>(pos), &cap, &val);
    // Every line gives one pair, even an empty line or one without sep.
    out.emplace_back(StrTrimQuotes(cap), StrTrimQuotes(val));
  }
  return out;
}

bool find_caption(std::string_view text, char sep, std::string_view caption, std::string* value) {
  for (auto& [cap, val] : caption_values(text, sep)) {
    // Captions are compared after trimming, exactly and case-sensitively; the first match wins.
    if (cap == caption) {
      *value = val;
      return true;
    }
  }
  return false;
}

std::string first_word(std::string_view text, size_t max) {
  size_t b = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (b < text.size() && space(text[b])) ++b;
  size_t e = b;
  while (e < text.size() && !space(text[e]) && e - b < max) ++e;
  return std::string(text.substr(b, e - b));
}

std::string GetWord(std::string_view text, size_t line, size_t word) {
  size_t pos = 0;
  // Skips line line-feeds; a text with fewer lines gives "".
  for (size_t l = 0; l < line; ++l) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return "";
    pos = lf + 1;
  }
  size_t lf = text.find('\n', pos);
  std::string_view rest =
      text.substr(pos, lf == std::string_view::npos ? text.size() - pos : lf - pos);
  for (size_t w = 0;; ++w) {
    while (!rest.empty() && (is_blank(rest[0]) || rest[0] == '\r')) rest.remove_prefix(1);
    if (rest.empty()) return "";
    size_t e = 0;
    while (e < rest.size() && !is_blank(rest[e]) && rest[e] != '\r') ++e;
    if (w == word) return std::string(rest.substr(0, e));
    rest = rest.substr(e);
  }
}

long text_to_long(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (is_blank(s[i]) || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Past the bound, the remaining digits are ignored and the leading ones kept; with a 64-bit
    // long, twenty 9s read as eighteen 9s.
    if (v > (LONG_MAX - 9) / 10) break;  // saturate instead of overflowing
    v = v * 10 + (s[i] - '0');
  }
  // The sign is applied last; "-" with no digits gives 0.
  return neg ? -v : v;
}

}  // namespace dv::setup
