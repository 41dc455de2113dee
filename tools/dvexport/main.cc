// dvexport: lists an archive folder, or exports a time range of one camera
// to an AVI file that any player opens. Reads the folder directly; needs no
// running daemon.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/platform/sysroot.h"
#include "lib/platform/timezone.h"
#include "tools/dvexport/export.h"
#include "tools/dvexport/time_text.h"

namespace {

// Used when -p is absent, after passing through dv::sys_path. A -p value replaces it exactly as
// given.
constexpr const char* kDefaultFolder = "/mnt/disc/videodata/";

const char kUsage[] =
    "Usage: dvexport [-p FOLDER] --list\n"
    "       dvexport [-p FOLDER] -c CAMERA [--from TIME] [--to TIME] [--no-audio]\n"
    "                [--max-size MIB] [--progress] -o FILE.avi\n"
    "\n"
    "Reads the recorder's archive folder directly (no daemon needs to run).\n"
    "\n"
    "  -p, --folder FOLDER  archive folder (default /mnt/disc/videodata/)\n"
    "  -l, --list           list the sets: time span, groups, size, streams, events\n"
    "  -c, --camera N       the camera (video stream) to export\n"
    "  -f, --from TIME      start (default: the camera's first recording)\n"
    "  -t, --to TIME        end (default: the camera's last recording)\n"
    "  -o, --output FILE    the AVI file to write (replaced when it exists)\n"
    "      --no-audio       leave the line input out\n"
    "      --max-size MIB   largest file, 1..4095 MiB (default 1024: players without\n"
    "                       the OpenDML extension read AVI files up to 1 GiB)\n"
    "      --progress       show the progress line also when standard error is not\n"
    "                       a terminal\n"
    "  -h, --help           this text\n"
    "\n"
    "TIME is local time \"YYYY-MM-DD HH:MM:SS\" (the time zone of /etc/TZ) or\n"
    "seconds since 1970.\n"
    "\n"
    "The file holds the camera's pictures as recorded (MPEG-4 as 'XVID', or\n"
    "Motion-JPEG as 'MJPG'), and the line input (archive streams 16 and 17) as\n"
    "IMA ADPCM, stereo when both channels were recorded. It starts at the key\n"
    "frame of the group that holds --from (up to one group earlier) and ends\n"
    "with the last picture before --to.\n"
    "\n"
    "Time: AVI plays every stream at one constant rate. The frame rate is\n"
    "measured from the time codes the archive stores with every picture, and\n"
    "where the recording has a gap of more than a second (recording paused, a\n"
    "damaged group left out) empty frames (zero-length chunks, which players\n"
    "show as the previous picture held) and silence fill it, so that every\n"
    "picture plays at its recorded time.\n"
    "\n"
    "Exit status: 0 the range was exported; 1 nothing was written (bad folder,\n"
    "camera not recorded, no recording in the range, file not writable); 2 bad\n"
    "command line; 3 the file was written but misses part of the range\n"
    "(damaged groups or sets left out, the size limit reached), or --list found\n"
    "damaged sets.\n"
    "See dvexport(1).\n";

// Prints the reason, then the whole usage text, to standard error, and returns exit code 2 so
// callers can return it directly.
int usage_error(const char* what) {
  std::fprintf(stderr, "dvexport: %s\n%s", what, kUsage);
  return dvexport::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Long-only options get codes from 256 upward, so they cannot clash with any single-character
  // option code.
  enum { kNoAudio = 256, kMaxSize, kProgress };
  static const struct option kOptions[] = {{"folder", required_argument, nullptr, 'p'},
                                           {"list", no_argument, nullptr, 'l'},
                                           {"camera", required_argument, nullptr, 'c'},
                                           {"from", required_argument, nullptr, 'f'},
                                           {"to", required_argument, nullptr, 't'},
                                           {"output", required_argument, nullptr, 'o'},
                                           {"no-audio", no_argument, nullptr, kNoAudio},
                                           {"max-size", required_argument, nullptr, kMaxSize},
                                           {"progress", no_argument, nullptr, kProgress},
                                           {"help", no_argument, nullptr, 'h'},
                                           {nullptr, 0, nullptr, 0}};
  // Times are the device's local times.
  dv::load_tz();

  dvexport::ExportRequest req;
  req.folder = dv::sys_path(kDefaultFolder);
  // The progress line is on by default only when standard error is a terminal; --progress turns it
  // on in every case.
  req.progress = isatty(2) != 0;
  bool list = false;
  // The time texts are kept as given and parsed only after every option is read. Option order does
  // not matter, and with --list they are never parsed.
  std::string from, to;
  int opt;
  // opterr = 0 stops getopt's own messages. The leading ':' in the option string makes a missing
  // value return ':' instead of '?', so the two cases print different messages.
  opterr = 0;
  while ((opt = getopt_long(argc, argv, ":p:lc:f:t:o:h", kOptions, nullptr)) != -1) {
    switch (opt) {
      case 'p':
        req.folder = optarg;
        break;
      case 'l':
        list = true;
        break;
      case 'c': {
        char* end = nullptr;
        errno = 0;
        // Rejects empty text, trailing characters ("3x"), overflow, and numbers outside 0..255;
        // "-c 256" exits with 2.
        long c = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || c < 0 || c > 255)
          return usage_error("the camera is a stream number 0..255");
        req.camera = static_cast<int>(c);
        break;
      }
      case 'f':
        from = optarg;
        req.has_from = true;
        break;
      case 't':
        to = optarg;
        req.has_to = true;
        break;
      case 'o':
        req.output = optarg;
        break;
      case kNoAudio:
        req.audio = false;
        break;
      case kMaxSize: {
        char* end = nullptr;
        errno = 0;
        long m = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || m < 1 || m > 4095)
          return usage_error("--max-size takes 1..4095 (MiB)");
        // MiB to bytes: 1024 << 20 = 1073741824, the 1 GiB default. 4095 gives 4293918720, still
        // below 2^32.
        req.size_limit = static_cast<uint64_t>(m) << 20;
        break;
      }
      case kProgress:
        req.progress = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return dvexport::kExitOk;
      case ':':
        // argv[optind - 1] is the argument word that held the option, used to name it in the
        // message.
        return usage_error((std::string(argv[optind - 1]) + " needs a value").c_str());
      default:
        return usage_error((std::string("unknown option ") + argv[optind - 1]).c_str());
    }
  }
  // Leftover non-option words, which getopt_long moves to the end, are refused.
  if (optind < argc) return usage_error((std::string("unexpected ") + argv[optind]).c_str());
  if (req.folder.empty()) return usage_error("the folder is empty");
  // Adds the trailing "/" that ExportRequest.folder requires, so "/data" becomes "/data/".
  if (req.folder.back() != '/') req.folder += '/';
  if (list) {
    // Only -c and -o are refused with --list; --from, --to and the other export options are
    // ignored.
    if (req.camera >= 0 || !req.output.empty())
      return usage_error("--list takes no camera and no output");
    return dvexport::list_folder(req.folder);
  }
  if (req.camera < 0) return usage_error("which camera? (-c N)");
  if (req.output.empty()) return usage_error("no output file (-o FILE.avi)");
  if (req.has_from && !dvexport::parse_time(from, &req.from))
    return usage_error(("bad time for --from: " + from).c_str());
  if (req.has_to && !dvexport::parse_time(to, &req.to))
    return usage_error(("bad time for --to: " + to).c_str());
  // Equal times are refused too, so the range is never empty.
  if (req.has_from && req.has_to && req.from >= req.to)
    return usage_error("--from must come before --to");
  // The result of export_range (0, 1 or 3) becomes the process exit status.
  return dvexport::export_range(req);
}
