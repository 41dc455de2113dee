// arcspan: prints the time of the oldest and of the newest recorded group of
// the archive in a folder, from the first and the last whole record of every
// index file.
//
//   arcspan [-b <begin string>] [-d <dir>] [-e <end string>] [-u] [-v]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lib/platform/help.h"
#include "lib/platform/sysroot.h"
#include "lib/platform/timezone.h"
#include "tools/arcspan/span.h"

namespace {

// Index file names of a folder, sorted so that a verbose listing is the same
// on every run. A folder that cannot be listed has none.
std::vector<std::string> index_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (arcspan::is_index_name(e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Only a regular file is an index file: a folder or a device that happens to
// carry such a name is skipped like a file that cannot be opened.
bool open_index(const std::string& path, int* fd) {
  *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (*fd < 0) return false;
  struct stat st;
  if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(*fd);
    return false;
  }
  return true;
}

std::string with_slash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

constexpr char kUsage[] =
    "usage: arcspan [-b <begin string>] [-d <dir>] [-e <end string>] [-u] [-v]\n"
    "Prints the times of the oldest and the newest recorded group of the archive\n"
    "in <dir> (default /mnt/disc/videodata/).\n"
    "  -b TEXT  print the oldest time after TEXT\n"
    "  -e TEXT  print the newest time after TEXT\n"
    "  -u       times in UTC (default: the local time of /etc/TZ)\n"
    "  -v       the times of every index file, then the totals\n"
    "  --help   this text\n"
    "See arcspan(1).\n";

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  bool has_begin = false, has_end = false, utc = false, verbose = false;
  std::string begin_text, end_text, dir = "/mnt/disc/videodata/";
  int opt;
  while ((opt = getopt(argc, argv, "b:e:d:uv")) != -1) {
    switch (opt) {
      case 'b':
        has_begin = true;
        begin_text = optarg;
        break;
      case 'e':
        has_end = true;
        end_text = optarg;
        break;
      case 'd':
        dir = optarg;
        break;
      case 'u':
        utc = true;
        break;
      case 'v':
        verbose = true;
        break;
      default:
        std::printf("%s [-b <begin string>] [-d <dir>] [-e <end string>] [-u] [-v]\n", argv[0]);
        break;
    }
  }

  switch (dv::load_tz()) {
    case dv::kTzCannotOpen:
      std::printf("Error: Can't open time zone info %s\n", "/etc/TZ");
      break;
    case dv::kTzCannotSet:
      std::printf("Error: Can't set TZ");
      break;
    case dv::kTzOk:
      break;
  }

  const int64_t now = static_cast<int64_t>(time(nullptr));
  arcspan::SpanTotals totals = arcspan::span_start(now);
  // The folder is a path on the recorder; the name it is shown under stays
  // that path, whatever system root it is resolved in.
  const std::string shown = with_slash(dir);
  const std::string folder = with_slash(dv::sys_path(dir));
  for (const std::string& name : index_names(folder)) {
    int fd;
    if (!open_index(folder + name, &fd)) continue;
    arcspan::IndexTimes t = arcspan::index_times_of_file(fd);
    close(fd);
    if (!t.whole) continue;
    arcspan::SpanStep step = arcspan::span_add(&totals, t);
    if (verbose) {
      std::printf("%s:\n", (shown + name).c_str());
      std::printf("\tmin: %s%s\n", arcspan::span_time_text(t.first, utc).c_str(),
                  step.lowered ? " !" : "");
      std::printf("\tmax: %s%s\n", arcspan::span_time_text(t.last, utc).c_str(),
                  step.raised ? " !" : "");
    }
  }
  arcspan::span_finish(&totals, now);

  if (has_begin)
    std::printf("%s%s\n", begin_text.c_str(), arcspan::span_time_text(totals.oldest, utc).c_str());
  if (has_end)
    std::printf("%s%s\n", end_text.c_str(), arcspan::span_time_text(totals.newest, utc).c_str());
  if (verbose) {
    std::printf("--- Total: ---\n");
    std::printf("\tmin: %s\n", arcspan::span_time_text(totals.oldest, utc).c_str());
    std::printf("\tmax: %s\n\n", arcspan::span_time_text(totals.newest, utc).c_str());
  }
  return 0;
}
