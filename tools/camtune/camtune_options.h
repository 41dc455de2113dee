// camtune's command line and the decoder behind each camera.
#pragma once

#include <cstdint>

namespace camtune {

// The three picture settings, in the order they are written.
enum Setting { kBrightness = 0, kSaturation = 1, kContrast = 2, kSettings = 3 };

struct Request {
  int camera = -1;
  bool given[kSettings] = {};
  uint8_t value[kSettings] = {};  // the number given, modulo 256
};

enum class Parse {
  kOk,
  kNoCamera,  // no camera number 0..3: the usage text, status 0
  kBad,       // an unknown option or a value that is not a whole number:
              // the usage text, status 1, nothing written
};

// Parses argv with getopt_long (starting afresh on every call).
Parse parse_request(int argc, char** argv, Request* out);

// The decoder of a camera: its bus device and 8-bit address. Cameras 0 and 1
// sit on /dev/i2c-0, 2 and 3 on /dev/i2c-1, at 0xB8 and 0xBA.
struct Decoder {
  const char* bus;
  uint8_t address;  // 8-bit; the slave address on the bus is half of it
};
Decoder decoder_of(int camera);  // camera 0..3

inline constexpr uint8_t kRegister[kSettings] = {0x09, 0x0A, 0x0C};
inline constexpr const char* kName[kSettings] = {"brightness", "saturation", "contrast"};

}  // namespace camtune
