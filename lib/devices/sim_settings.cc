/*
 * Implements the shared settings reader and line parser for the device simulators.
 * sim_settings_load reads at most kSimSettingsMaxBytes of a file and notes whether there was more.
 * sim_settings_parse cuts the text into lines and strips blanks and comments in the chosen style.
 * It then splits each line at the first '=' and passes key and value to the caller's handler,
 * recording a numbered message for each refused line. Those messages pass outside text through
 * sim_settings_printable.
 */
#include "lib/devices/sim_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The setting part of a raw line: blanks and comments gone.
std::string_view setting_of(std::string_view raw, SimComments comments) {
  if (comments == SimComments::kAnywhere) {
    // The cut comes before trimming, so "k=v # note" leaves "v".
    const size_t hash = raw.find('#');
    if (hash != std::string_view::npos) raw = raw.substr(0, hash);
    return sim_settings_trim(raw);
  }
  std::string_view line = sim_settings_trim(raw);
  // In the whole-line style a line is dropped only when its first non-blank is '#'; a '#' later in
  // the line stays.
  return !line.empty() && line[0] == '#' ? std::string_view() : line;
}

}  // namespace

std::string_view sim_settings_trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string sim_settings_printable(std::string_view s) {
  std::string out;
  // When char is signed, bytes of 0x80 and above are negative and fail c >= 0x20, so they become
  // '?' as well.
  for (char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (s.size() > 40) out += "...";
  return out;
}

int sim_settings_parse(std::string_view text, SimComments comments, const SimKeyHandler& take,
                       std::vector<SimSettingsError>* errors) {
  int refused = 0;
  // Every line is counted, blank and comment lines too, so the numbers in messages match the lines
  // of the file.
  int line_no = 0;
  auto refuse = [&](SimSettingsError::Kind kind, const std::string& why) {
    errors->push_back({line_no, kind, "line " + std::to_string(line_no) + ": " + why});
    ++refused;
  };
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    const std::string_view line = setting_of(text.substr(0, nl), comments);
    // A last line without '\n' (nl is npos) takes the rest of the text and empties it. A final
    // '\n' leaves nothing behind, so no extra empty line is parsed.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      refuse(SimSettingsError::kNoEquals,
             "expected key=value, got '" + sim_settings_printable(line) + "'");
      continue;
    }
    // key and value point into the caller's text and are valid only as long as that text is.
    const std::string_view key = sim_settings_trim(line.substr(0, eq)),
                           value = sim_settings_trim(line.substr(eq + 1));
    switch (take(key, value)) {
      case SimKey::kTaken:
        break;
      case SimKey::kBadValue:
        refuse(SimSettingsError::kBadValue, "bad value '" + sim_settings_printable(value) +
                                                "' for " + sim_settings_printable(key));
        break;
      case SimKey::kUnknown:
        refuse(SimSettingsError::kUnknownKey, "unknown key '" + sim_settings_printable(key) + "'");
        break;
    }
  }
  return refused;
}

bool sim_settings_load(const std::string& path, std::string* text, bool* cut) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte more than kept tells whether the file goes on.
  text->assign(kSimSettingsMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < text->size()) {
    const ssize_t r = ::read(fd, text->data() + got, text->size() - got);
    // A read interrupted by a signal is retried. 0 (end of file) or any other error ends the text
    // with what was read so far.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  *cut = got > kSimSettingsMaxBytes;
  text->resize(*cut ? kSimSettingsMaxBytes : got);
  return true;
}

}  // namespace dv
