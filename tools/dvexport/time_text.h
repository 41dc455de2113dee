// Times on the command line and in messages: local time as
// "YYYY-MM-DD HH:MM:SS" (the time zone of the system's /etc/TZ), or seconds
// since 1970. The archive's time words are unsigned 32-bit seconds; they are
// handled here as 64-bit values.
#pragma once

#include <cstdint>
#include <string>

namespace dvexport {

// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DDTHH:MM:SS" (local
// time) or a whole number of seconds since 1970. false for anything else.
bool parse_time(const std::string& text, int64_t* out);

// Local "YYYY-MM-DD HH:MM:SS".
std::string format_time(int64_t t);

// A length of time: "45 s", "12:05" (minutes, seconds), "1:02:03".
std::string format_duration(double seconds);

}  // namespace dvexport
