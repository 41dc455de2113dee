// Reading and writing the clock as text in a strftime/strptime format, in
// local time or UTC.
//
// A local time names one second through two passes: the fields are first
// read as standard time, the second that gives tells whether summer time is
// in force then, and the fields are read again with that flag. So a summer
// time set in winter (or the other way round) names the second the text
// says, not one an hour off.
#pragma once

#include <cstdint>
#include <string>

namespace clocktool {

enum class ParseResult {
  kOk = 0,
  kEmpty,       // no text at all
  kNoMatch,     // the text does not match the format (or has more after it)
  kImpossible,  // it matches, but names no second of the clock: a day the
                // month does not have, a local time skipped when summer time
                // begins, a time before 1970
};

// Reads text in format as a local time (utc false; the zone is the TZ the
// process has) or as UTC. Fields the format does not name are 0, as in a
// zeroed struct tm.
ParseResult parse_clock_text(const std::string& text, const std::string& format, bool utc,
                             int64_t* seconds);

// Formats t in format (local time or UTC). Returns false when the result is
// empty or longer than 511 bytes.
bool format_clock_text(int64_t t, const std::string& format, bool utc, std::string* out);

// Reads a whole number of seconds, with an optional sign ("-3600", "+60").
bool parse_offset(const char* text, int64_t* seconds);

}  // namespace clocktool
