// Fuzz target for what diskkeeper reads from outside: the [saver] settings
// (the input as an INI text) and the names of an archive folder (the input's
// lines). A load either fails or gives settings within their limits; a group
// holds only names of its own set number, and the newest set is never the
// one handed out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diskkeeper/dk_groups.h"
#include "diskkeeper/dk_settings.h"
#include "lib/inistore/ini_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  // The store's line list: lines end in NUL, the list in one more.
  std::vector<char> lines;
  std::vector<std::string> names;
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\0') {
      lines.insert(lines.end(), line.begin(), line.end());
      lines.push_back('\0');
      names.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  lines.insert(lines.end(), line.begin(), line.end());
  lines.push_back('\0');
  lines.push_back('\0');
  names.push_back(line);

  ConfigHandle* h = ConfigOpenMem(lines.data(), static_cast<int32_t>(lines.size()));
  dk::Settings s;
  std::string bad;
  if (h != nullptr && dk::load_settings(h, &s, &bad)) {
    if (s.interval < 1 || s.free_size < 0 || s.usb_free_size < 0 || s.max_mail_size < 0) abort();
    for (const std::string* t :
         {&s.disc, &s.path, &s.usb_disc, &s.usb_path, &s.mail_path, &s.lost_found_path})
      if (t->empty() || t->size() > dk::kTextMax + 1) abort();
  }
  ConfigClose(h);

  dk::Groups g = dk::group_names(names);
  for (const auto& [set, files] : g)
    for (const auto& f : files)
      if (dk::recording_set(f) != set) abort();
  if (auto oldest = dk::oldest_removable(g))
    if (*oldest != g.begin()->first || *oldest == g.rbegin()->first) abort();
  return 0;
}
