// clocktool: prints the local time (or UTC) in a strftime format, or sets the
// system clock from a text in such a format.
//
//   clocktool [-g | -s "<time>"] [-f "<format>"] [-u] [-o <sec>] [-h]
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/platform/help.h"
#include "lib/platform/timezone.h"
#include "tools/clocktool/clock_text.h"
#include "tools/clocktool/system_clock.h"

namespace {

constexpr const char* kDefaultFormat = "%d/%m/%Y %H:%M:%S";

void help(const char* prog) {
  std::printf("Usage: %s [-g | -s \"<time>\"] [-f \"<format>\"]\n", prog);
  std::printf("Options:\n");
  std::printf("\t-g\t\tGet local time\n");
  std::printf("\t-s \"<time>\"\tSet local time\n");
  std::printf(
      "\t-f \"<format>\"\tUse time in format(see man strftime (2)).\n\t\t\tDefault: "
      "\"%%d/%%m/%%Y %%H:%%M:%%S\"\n");
  std::printf("\t-u\t\tUse UTC time. Default: use local time\n");
  std::printf("\t-o <sec>\tAdd offset time in seconds\n");
  std::printf("\t-h\t\tHelp\n");
}

// Without a zone the run goes on in whatever zone the environment has.
void local_zone() {
  switch (dv::load_tz()) {
    case dv::kTzCannotOpen:
      std::printf("Error: Can't open time zone info %s\n", "/etc/TZ");
      break;
    case dv::kTzCannotSet:
      std::printf("Error: Can't set TZ\n");
      break;
    case dv::kTzOk:
      break;
  }
}

// Reads the clock with time(nullptr) and prints it. A format that yields no text or more than 511
// bytes is reported as an incorrect format.
int get_time(const char* prog, const std::string& format, bool utc) {
  local_zone();
  std::string text;
  if (!clocktool::format_clock_text(static_cast<int64_t>(time(nullptr)), format, utc, &text)) {
    std::printf("Incorrect format! See %s -h\n", prog);
    return -1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

int set_time(const char* prog, const std::string& text, const std::string& format, bool utc,
             int64_t offset) {
  // With -u the text is read with timegm, so no zone file is loaded; TZ is removed from the
  // environment instead.
  if (utc)
    unsetenv("TZ");
  else
    local_zone();
  int64_t t = 0;
  switch (clocktool::parse_clock_text(text, format, utc, &t)) {
    case clocktool::ParseResult::kOk:
      break;
    case clocktool::ParseResult::kEmpty:
      std::printf("Unknown time to set! See %s -h\n", prog);
      return -1;
    case clocktool::ParseResult::kNoMatch:
      std::printf("Incorrect format! See %s -h\n", prog);
      return -1;
    case clocktool::ParseResult::kImpossible:
      std::printf("Impossible time to set! See %s -h\n", prog);
      return -1;
  }
  int64_t target;
  // The -o offset is added after parsing, so it shifts the named second. A sum that overflows 64
  // bits or falls before 1970 is refused like an impossible time.
  if (__builtin_add_overflow(t, offset, &target) || target < 0) {
    std::printf("Impossible time to set! See %s -h\n", prog);
    return -1;
  }
  std::string why;
  if (clocktool::set_system_clock(target, &why) != 0) {
    std::printf("Error: Can't set the clock (%s)\n", why.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* prog = argv[0];
  // Help asked for through help_asked exits with 0, while reaching -h in the getopt loop below
  // prints the same usage but exits with -1.
  if (dv::help_asked(argc, argv)) {
    help(prog);
    std::printf("See clocktool(1).\n");
    return 0;
  }
  bool set = false, utc = false;
  std::string text, format = kDefaultFormat;
  int64_t offset = 0;
  int opt;
  // Options are taken in order, so the last of -g and -s decides the mode, and a later -s replaces
  // an earlier text.
  while ((opt = getopt(argc, argv, "gs:f:uo:h")) != -1) {
    switch (opt) {
      case 'g':
        set = false;
        break;
      case 's':
        set = true;
        text = optarg;
        break;
      case 'f':
        format = optarg;
        break;
      case 'u':
        utc = true;
        break;
      case 'o':
        // A bad offset stops the run at once, before the mode is acted on.
        if (!clocktool::parse_offset(optarg, &offset)) {
          std::printf("Incorrect offset! See %s -h\n", prog);
          return -1;
        }
        break;
      default:  // -h, and an option it does not know
        help(prog);
        return -1;
    }
  }
  // Every error path returns -1, which the shell sees as exit status 255; success is 0.
  return set ? set_time(prog, text, format, utc, offset) : get_time(prog, format, utc);
}
