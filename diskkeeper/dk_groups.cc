/*
 * Turns archive file names into set numbers and groups a folder listing by them. recording_set is
 * the one name test; is_index_name and group_names build on it, and list_folder supplies the
 * sorted raw names. The ordered map keeps groups in ascending set order, so oldest_removable can
 * take the first entry.
 */
#include "diskkeeper/dk_groups.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "lib/archive/archive_format.h"

namespace dk {
namespace {

constexpr size_t kDigits = 8;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool known_ending(std::string_view ext) {
  if (ext == dv::ARC_EXT_DATA || ext == dv::ARC_EXT_INDEX || ext == dv::ARC_EXT_EVENTS ||
      ext == dv::ARC_EXT_MARKER)
    return true;
  for (const char* s : dv::ARC_SUMMARY_EXT)
    if (ext == s) return true;
  return false;
}

}  // namespace

std::optional<uint32_t> recording_set(std::string_view name) {
  // A name needs eight digits, a dot and at least one more character. "0000002a.id3" passes this
  // shape check; "2a.id3" does not.
  if (name.size() < kDigits + 2 || name[kDigits] != '.') return std::nullopt;
  uint32_t set = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    char c = name[i];
    if (!is_hex(c)) return std::nullopt;
    // OR with 0x20 lowercases 'A'-'F', so "0000002A.id3" and "0000002a.id3" land in the same
    // group.
    uint32_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Eight 4-bit digits fill exactly 32 bits, so the shift never loses a digit.
    set = (set << 4) | d;
  }
  // The ending is everything after the dot, so "0000002a.id3.bak" matches only if that whole text
  // is a known ending.
  if (!known_ending(name.substr(kDigits + 1))) return std::nullopt;
  return set;
}

bool is_index_name(std::string_view name) {
  return recording_set(name) && name.substr(kDigits + 1) == dv::ARC_EXT_INDEX;
}

Groups group_names(const std::vector<std::string>& names) {
  Groups g;
  for (const auto& n : names)
    if (auto set = recording_set(n)) g[*set].push_back(n);
  for (auto& [set, files] : g) std::sort(files.begin(), files.end());
  return g;
}

std::optional<uint32_t> oldest_removable(const Groups& g) {
  // A single group is also the newest, so it is withheld.
  if (g.size() < 2) return std::nullopt;
  return g.begin()->first;
}

bool list_folder(const std::string& resolved_dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(resolved_dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir gives no set order; sorting makes the listing repeatable.
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace dk
