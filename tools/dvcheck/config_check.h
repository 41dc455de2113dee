// Checks configuration files against the key table (lib/settings): unknown
// sections and keys (with the nearest known name), values the programs do not
// accept (with the value they use instead), repeated sections and keys, and
// camera sections that camtap cannot run together.
#pragma once

#include <string>
#include <vector>

namespace dvcheck {

struct Finding {
  int line = 0;  // 1-based; 0 = the file as a whole
  std::string text;
};

// Checks one file's text; logical is the file's path on the device
// ("/etc/streams.ini", "/etc/timer.ini", "/etc/rsconfig.ini"), which selects
// its sections. Findings come in line order.
std::vector<Finding> check_text(const std::string& logical, const std::string& text);

// Optimal string alignment distance (a swap of two neighbours counts one),
// ASCII case ignored.
int edit_distance(const std::string& a, const std::string& b);

}  // namespace dvcheck
