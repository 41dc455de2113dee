// dvcodec: codes pictures and sound with the recorder's own coders, so that a
// user can see what the device makes of their footage, and so that tests and
// benchmarks have one way to drive the coders from files.
//
//   dvcodec mpeg4 | jpeg | adpcm | to-zarn3 | from-zarn3 [options] ...
//
// (kUsage below is the full description). Statistics go to standard output,
// errors to standard error as "dvcodec: <text>". Exit status: 0 done, 1 bad
// input or failed output (files this run created are removed), 2 bad command
// line.
//
// This file holds the command line: the usage text, the options, and the
// dispatch to the commands (commands.h), one file each.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/platform/log.h"
#include "tools/dvcodec/commands.h"

namespace {

using dv::codec::Args;
using dv::codec::kExitUsage;
using dv::codec::usage_error;

// Printed to standard output for help, and to standard error when no command is given.
const char kUsage[] =
    "Usage: dvcodec COMMAND [options] ...\n"
    "\n"
    "Codes pictures and sound with the recorder's own coders, to inspect its\n"
    "coding on your own footage.\n"
    "\n"
    "Commands:\n"
    "  mpeg4 [options] INPUT OUTPUT.m4v\n"
    "      MPEG-4 Part 2 Simple Profile elementary stream, as the camera streams.\n"
    "      -q, --quant Q       quantiser 1..31 (default 4)\n"
    "      -b, --bitrate BITS  target bit/s; above 64000 the quantiser follows the\n"
    "                          rate between --minquant and --maxquant (default 0:\n"
    "                          fixed quantiser)\n"
    "          --minquant Q    lower bound of the rate control, 0..31\n"
    "          --maxquant Q    upper bound, 0..31 (0: 31)\n"
    "      -g, --gop N         pictures from one intra VOP to the next, 1..65535\n"
    "                          (default 25)\n"
    "      -r, --rate FPS      frame rate of the stream, 1..65535 (default: the Y4M\n"
    "                          header's, else 25)\n"
    "          --via-zarn3     feed the coder in the capture layout, as the device\n"
    "                          does (the stream is the same)\n"
    "          --recon FILE    the pictures a decoder shows (raw planar, or Y4M\n"
    "                          when FILE ends in .y4m)\n"
    "  jpeg [options] INPUT --mjpeg FILE | --jpg PATTERN (or both)\n"
    "      Baseline JPEG pictures, as the Motion-JPEG streams and snapshots.\n"
    "          --mjpeg FILE    Motion-JPEG: the JPEG pictures one after another\n"
    "          --jpg PATTERN   one file per picture; PATTERN holds %d or %0Nd,\n"
    "                          replaced by the picture number from 0\n"
    "                          (for example out%04d.jpg)\n"
    "  adpcm [options] INPUT.wav OUTPUT.adpcm\n"
    "      IMA ADPCM blocks of one channel of a 16-bit PCM WAV file, as the audio\n"
    "      streams (the device codes 22050 Hz; other rates are coded as they are).\n"
    "          --channel C     left, right, or a channel number from 0\n"
    "                          (default left)\n"
    "          --block N       samples per block, even, 2..1048576 (default 2048)\n"
    "          --gop N         start the coder afresh every N blocks, as at every\n"
    "                          group of pictures (default 0: never)\n"
    "          --decoded FILE  the decoded sound as a mono 16-bit WAV file\n"
    "  to-zarn3 [options] INPUT OUTPUT\n"
    "      Planar 4:2:0 pictures to the capture driver's ZARN3 layout.\n"
    "  from-zarn3 -s WxH [options] INPUT OUTPUT\n"
    "      ZARN3 pictures to planar 4:2:0 (raw, or Y4M when OUTPUT ends in .y4m;\n"
    "      -r gives its frame rate, default 25).\n"
    "\n"
    "Picture input (mpeg4, jpeg, to-zarn3): a Y4M file (8-bit 4:2:0; it gives its\n"
    "own size) or raw planar 4:2:0 (Y, then U, then V) of the size given by\n"
    "--size; \"-\" reads standard input.\n"
    "  -s, --size WxH          size of raw pictures\n"
    "      --zarn3             the raw input pictures are in the ZARN3 layout\n"
    "                          (mpeg4, jpeg)\n"
    "  -n, --frames N          code at most N pictures\n"
    "  -v, --verbose           one line per picture (block) on standard output:\n"
    "                          mpeg4: frame, vop (I intra, P predicted, E empty),\n"
    "                          bytes, quant, activity, psnr-y (dB, against the\n"
    "                          input); jpeg: frame, bytes, activity; adpcm: block,\n"
    "                          samples, bytes, level, predictor, index\n"
    "  -h, --help              this text\n"
    "\n"
    "Sizes: mpeg4 16..2048 and jpeg 16..4080 pixels a side, multiples of 16;\n"
    "to-zarn3 and from-zarn3: width a multiple of 8, height even, up to 8192.\n"
    "A summary line goes to standard output at the end.\n"
    "Exit status: 0 done, 1 bad input or failed output, 2 bad command line.\n"
    "See dvcodec(1).\n";

// One entry per option across all commands; whether a command may use it is decided by that
// command's allowed list.
struct OptionSpec {
  const char* name;  // long name without "--"
  char short_name;   // 0: none
  bool value;        // takes a value
};

// Options shared between commands, such as gop, have a single entry here, and each command reads
// the value in its own way.
const OptionSpec kOptions[] = {
    {"size", 's', true},  {"zarn3", 0, false},    {"frames", 'n', true},   {"verbose", 'v', false},
    {"quant", 'q', true}, {"bitrate", 'b', true}, {"minquant", 0, true},   {"maxquant", 0, true},
    {"gop", 'g', true},   {"rate", 'r', true},    {"via-zarn3", 0, false}, {"recon", 0, true},
    {"mjpeg", 0, true},   {"jpg", 0, true},       {"channel", 0, true},    {"block", 0, true},
    {"decoded", 0, true},
};

// The lists are null-terminated so that allowed() can stop without a count.
const char* const kMpeg4Opts[] = {"size",      "zarn3",    "frames",   "verbose", "quant",
                                  "bitrate",   "minquant", "maxquant", "gop",     "rate",
                                  "via-zarn3", "recon",    nullptr};
const char* const kJpegOpts[] = {"size", "zarn3", "frames", "verbose", "mjpeg", "jpg", nullptr};
const char* const kAdpcmOpts[] = {"verbose", "channel", "block", "gop", "decoded", nullptr};
const char* const kToZarn3Opts[] = {"size", "frames", nullptr};
const char* const kFromZarn3Opts[] = {"size", "frames", "rate", nullptr};

// positional is the exact number of file arguments the command requires.
struct Command {
  const char* name;
  int positional;              // input and output files
  const char* const* allowed;  // option names, null-terminated
  int (*run)(const Args&);
};

// jpeg takes a single file because its outputs are named through --mjpeg and --jpg.
const Command kCommands[] = {
    {"mpeg4", 2, kMpeg4Opts, dv::codec::run_mpeg4},
    {"jpeg", 1, kJpegOpts, dv::codec::run_jpeg},
    {"adpcm", 2, kAdpcmOpts, dv::codec::run_adpcm},
    {"to-zarn3", 2, kToZarn3Opts, dv::codec::run_to_zarn3},
    {"from-zarn3", 2, kFromZarn3Opts, dv::codec::run_from_zarn3},
};

// Matches "--name" exactly, or "-x" with a single letter. Combined forms such as "-qv" or "-q4"
// match nothing and therefore become unknown options.
const OptionSpec* find_option(const std::string& arg) {
  for (const OptionSpec& o : kOptions) {
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0 && arg.substr(2) == o.name) return &o;
    if (arg.size() == 2 && arg[0] == '-' && o.short_name != 0 && arg[1] == o.short_name) return &o;
  }
  return nullptr;
}

// Compares against the long name, so a short and a long form resolve to the same allowed entry.
bool allowed(const Command& c, const char* name) {
  for (const char* const* p = c.allowed; *p; ++p)
    if (std::strcmp(*p, name) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The coders log their failures through the system's log; a tool shows them
  // on standard error unless the caller chose otherwise.
  setenv("DEEPVAULT_LOG", "stderr", 0);
  dv::log_open("dvcodec");

  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // The command must come first: "dvcodec -v mpeg4" takes "-v" as the command and fails as
  // unknown.
  const std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Command* command = nullptr;
  // There is no break, but the command names are distinct, so at most one matches.
  for (const Command& c : kCommands)
    if (cmd == c.name) command = &c;
  if (!command) usage_error("unknown command '" + cmd + "'");

  Args a;
  bool only_files = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // "-", an empty argument and anything not starting with '-' are file names. After "--", every
    // argument is a file, so a file named "-x" can be passed.
    if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
      a.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    // Help exits with 0 as soon as it is seen, without checking later arguments.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string value;
    std::string key = arg;
    const size_t eq = arg.find('=');
    bool inline_value = false;
    // Only long options take "=value". "-s=640x480" is looked up whole and fails as an unknown
    // option.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      key = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inline_value = true;
    }
    const OptionSpec* o = find_option(key);
    if (!o || !allowed(*command, o->name)) usage_error(cmd + ": unknown option '" + key + "'");
    // A value option takes the next argument even if it starts with '-': "--rate -5" hands "-5" to
    // number(), which rejects it as out of range.
    if (o->value && !inline_value) {
      if (i + 1 >= argc) usage_error(cmd + ": option '" + key + "' needs a value");
      value = argv[++i];
    } else if (!o->value && inline_value) {
      usage_error(cmd + ": option '" + key + "' takes no value");
    }
    // Options are stored under their long name, so "-q 5" and "--quant=5" both read as "quant".
    // Repeats are kept in order, and get() returns the last.
    a.opts.emplace_back(o->name, value);
  }
  // The file count is checked after all arguments are read, so files and options may be given in
  // any order.
  if (static_cast<int>(a.files.size()) != command->positional) {
    usage_error(cmd + ": expected " +
                (command->positional == 1 ? std::string("an input file")
                                          : std::string("an input and an output file")) +
                ", got " + std::to_string(a.files.size()) + " file name(s)");
  }
  // The command's return value becomes the exit status.
  return command->run(a);
}
