// The settings files of the device simulators: the regular file at a device
// path (/dev/tvp5150, /dev/dsp, /dev/mixer) holds "key=value" lines that tell
// the simulator what to pretend. Every simulator reads its file through the
// one reader and the one line parser here and only gives the meaning of its
// own keys, so all of them agree on what a line, a blank and a comment are
// and word their complaints alike.
//
// Line syntax: lines end with '\n'; blanks (space, tab, CR) around key and
// value are ignored; empty lines and comments are skipped. Every other line
// must hold a '='; the key is what stands before the first one, the value
// what follows it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dv {

// Settings files are small; a longer one is cut here.
inline constexpr size_t kSimSettingsMaxBytes = 65536;

// Where a '#' starts a comment.
enum class SimComments {
  kWholeLine,  // only on a line whose first non-blank is '#' (values may hold '#')
  kAnywhere,   // from the first '#' on, also after a value
};

// What a simulator made of one key and its value.
enum class SimKey { kTaken, kBadValue, kUnknown };

// One refused line.
struct SimSettingsError {
  enum Kind { kNoEquals, kBadValue, kUnknownKey };
  int line;  // from 1
  Kind kind;
  std::string text;  // "line 12: unknown key 'colour'"; outside text made printable
};

using SimKeyHandler = std::function<SimKey(std::string_view key, std::string_view value)>;

// Hands every setting line of text to take() in order and appends one
// SimSettingsError per refused line to *errors:
//   "line N: expected key=value, got '<line>'"
//   "line N: bad value '<value>' for <key>"
//   "line N: unknown key '<key>'"
// Returns the number of refused lines. Never throws on any input (take()
// aside).
int sim_settings_parse(std::string_view text, SimComments comments, const SimKeyHandler& take,
                       std::vector<SimSettingsError>* errors);

// Reads the settings file at path (a resolved path) into *text, at most
// kSimSettingsMaxBytes of it; *cut tells whether there was more. A read
// error ends the text where it happened. Returns false with errno when the
// file cannot be opened.
bool sim_settings_load(const std::string& path, std::string* text, bool* cut);

// s without the blanks (space, tab, CR) at its ends: for the items of a
// value as for the key and value of a line.
std::string_view sim_settings_trim(std::string_view s);

// A piece of outside text made safe for a log line or a message: bytes
// outside printable ASCII become '?', and more than 40 bytes end in "...".
std::string sim_settings_printable(std::string_view s);

}  // namespace dv
