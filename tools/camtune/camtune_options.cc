#include "tools/camtune/camtune_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

namespace camtune {
namespace {

bool whole_number(const char* s, long long* v) {
  if (s == nullptr || *s == '\0') return false;
  char* end;
  errno = 0;
  *v = std::strtoll(s, &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

Parse parse_request(int argc, char** argv, Request* out) {
  static const option kLong[] = {{"device", required_argument, nullptr, 'd'},
                                 {"brightness", required_argument, nullptr, 'b'},
                                 {"saturation", required_argument, nullptr, 's'},
                                 {"contrast", required_argument, nullptr, 'c'},
                                 {nullptr, 0, nullptr, 0}};
  *out = Request();
  bool bad = false;
  optind = 0;  // start afresh (GNU getopt)
  int opt;
  while ((opt = getopt_long(argc, argv, "d:b:s:c:", kLong, nullptr)) != -1) {
    long long v;
    int setting;
    switch (opt) {
      case 'd':
        // Anything but a camera number leaves the camera unknown: a typing
        // error must never tune camera 0 or reach a decoder that is not
        // there.
        out->camera = whole_number(optarg, &v) && v >= 0 && v <= 3 ? static_cast<int>(v) : -1;
        continue;
      case 'b':
        setting = kBrightness;
        break;
      case 's':
        setting = kSaturation;
        break;
      case 'c':
        setting = kContrast;
        break;
      default:
        bad = true;
        continue;
    }
    // Numbers are taken modulo 256; a text that is no number would write 0.
    if (!whole_number(optarg, &v)) {
      bad = true;
      continue;
    }
    out->given[setting] = true;
    out->value[setting] = static_cast<uint8_t>(static_cast<unsigned long long>(v) & 0xFF);
  }
  if (bad) return Parse::kBad;
  return out->camera < 0 ? Parse::kNoCamera : Parse::kOk;
}

Decoder decoder_of(int camera) {
  static const Decoder kDecoders[4] = {
      {"/dev/i2c-0", 0xB8}, {"/dev/i2c-0", 0xBA}, {"/dev/i2c-1", 0xB8}, {"/dev/i2c-1", 0xBA}};
  return kDecoders[camera & 3];
}

}  // namespace camtune
