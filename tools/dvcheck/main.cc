// dvcheck: reports configuration mistakes before the daemons meet them.
//
//   dvcheck [-q] [FILE...]
//
// Without FILE it reads /etc/streams.ini, /etc/timer.ini and /etc/rsconfig.ini
// of the system root; a FILE is checked as timer.ini or rsconfig.ini when
// its name ends so, else as a streams.ini. Prints one "FILE:LINE: message" line per finding (FILE:0
// for the file as a whole) and, unless -q, a last line that counts them. --keys lists the key table
// instead. Exit status 0 without findings, 1 with findings, 2 when a file cannot be read (or on a
// wrong option).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/sysroot.h"
#include "lib/settings/settings_table.h"
#include "tools/dvcheck/config_check.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: dvcheck [-q] [FILE...]\n"
               "       dvcheck --keys\n"
               "Checks /etc/streams.ini, /etc/timer.ini and /etc/rsconfig.ini (of the system\n"
               "root, or the FILEs given) against the keys the programs read.\n"
               "  -q      print the findings only, no summary line\n"
               "  --keys  list every known key: section kind, key, type, range, default,\n"
               "          the default file's value where it differs, reader\n"
               "Exit status: 0 clean, 1 findings, 2 a file cannot be read.\n"
               "See dvcheck(1).\n");
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The logical file a given path stands for: timer.ini and rsconfig.ini by
// their names, anything else is read as a streams.ini.
std::string logical_for(const std::string& path) {
  for (const char* const* f = dv::cfg::covered_files(); *f; ++f) {
    const std::string name = std::strrchr(*f, '/') + 1;
    if (path == name || ends_with(path, "/" + name)) return *f;
  }
  return HUB_CONFIG_FILE;
}

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

void list_keys() {
  size_t n = 0;
  const dv::cfg::Key* const* keys = dv::cfg::all_keys(&n);
  for (size_t i = 0; i < n; ++i) {
    const dv::cfg::Key& k = *keys[i];
    std::string name = k.name;
    if (k.indexed >= 0) name += "0.." + std::to_string(k.indexed);
    std::string def;
    if (k.type == dv::cfg::Type::kInt) {
      def = std::to_string(k.def);
      if (k.def_step != 0) def += "+" + std::to_string(k.def_step) + "/stream";
    } else {
      def = k.def_text ? std::string("'") + k.def_text + "'" : "-";
    }
    std::printf("%s\t%s\t%s\t%d\t%d\t%s\t%s\t%s\n", dv::cfg::section_label(k.section), name.c_str(),
                k.type == dv::cfg::Type::kInt ? "int" : "text", k.lo, k.hi, def.c_str(),
                k.shipped ? k.shipped : "", k.reader);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quiet = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    if (a == "--keys") {
      list_keys();
      return 0;
    }
    if (a == "-q") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "dvcheck: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    } else {
      files.push_back(a);
    }
  }

  struct Target {
    std::string shown;    // the path printed
    std::string logical;  // which file it is
    bool required;
  };
  std::vector<Target> targets;
  if (files.empty()) {
    for (const char* const* f = dv::cfg::covered_files(); *f; ++f) {
      targets.push_back({dv::sys_path(*f), *f, std::strcmp(*f, HUB_CONFIG_FILE) == 0});
    }
  } else {
    for (const std::string& f : files) {
      const std::string logical = logical_for(f);
      targets.push_back({f, logical, true});
    }
  }

  int findings = 0;
  bool unreadable = false;
  for (const Target& t : targets) {
    std::string text;
    if (!read_file(t.shown, &text)) {
      if (!t.required && errno == ENOENT) continue;
      std::printf("%s:0: cannot read: %s\n", t.shown.c_str(), std::strerror(errno));
      unreadable = true;
      continue;
    }
    for (const dvcheck::Finding& f : dvcheck::check_text(t.logical, text)) {
      std::printf("%s:%d: %s\n", t.shown.c_str(), f.line, f.text.c_str());
      ++findings;
    }
  }
  if (!quiet) {
    if (findings == 0 && !unreadable) {
      std::printf("dvcheck: no problems found\n");
    } else {
      std::printf("dvcheck: %d problem%s found\n", findings, findings == 1 ? "" : "s");
    }
  }
  std::fflush(stdout);
  if (unreadable) return 2;
  return findings > 0 ? 1 : 0;
}
