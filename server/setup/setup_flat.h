// The flat settings text of the setup service ("KEY=value" lines) and the
// line helpers that read the platform's shell-style files, package control
// files and SMART logs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dv::setup {

using FlatPairs = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kFlatKeyMax = 39;
constexpr size_t kFlatValueMax = 511;

// A PUT payload's lines: lines end at CR or LF, the text at its first NUL;
// empty lines are skipped; the key is the text before the first '=' (at most
// kFlatKeyMax bytes), the value the rest (at most kFlatValueMax bytes). A line
// with a longer key or value, without '=' or with a second '=' is skipped
// whole. Nothing is trimmed.
FlatPairs parse_flat_settings(std::string_view payload);

// Appends "name=value\n"; a value that already ends with a line feed gets no
// second one.
void AppendParam(std::string* out, std::string_view name, std::string_view value);

// Strips any mix of blanks, tabs, ' and " from both ends.
std::string StrTrimQuotes(std::string_view s);

// One line of a shell-style text from start: the caption before sep and the
// value after it, each without leading blanks, the caption cut to 38 bytes,
// the value to 510, further separators dropped from the value, a trailing CR
// removed. Returns the position after the line's line feed, or -1 when the
// text ends with this line (or start is past the end).
long SplitStringToCaptionAndParameter(std::string_view text, char sep, size_t start,
                                      std::string* caption, std::string* value);

// Every line's caption and value, both through StrTrimQuotes.
FlatPairs caption_values(std::string_view text, char sep);
// The value of the first line whose trimmed caption is caption; false when
// there is none.
bool find_caption(std::string_view text, char sep, std::string_view caption, std::string* value);

// The first word (blank-separated) of text, at most max bytes.
std::string first_word(std::string_view text, size_t max = 500);
// Word n (0-based) of line l (0-based) of text; "" when missing.
std::string GetWord(std::string_view text, size_t line, size_t word);

// Integer of a text as the C library reads it: leading blanks and a sign,
// then digits up to the first other byte; empty or no digits gives 0.
long text_to_long(std::string_view s);

}  // namespace dv::setup
