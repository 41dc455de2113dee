// camtune: sets brightness, saturation and contrast of one camera's TVP5150
// video decoder over I2C. Nothing is stored; the decoder keeps the values
// until it is powered down.
//
//   camtune -d CAMERA [-b N] [-s N] [-c N]
#include <cstdio>

#include "lib/devices/i2c_device.h"
#include "lib/platform/help.h"
#include "tools/camtune/camtune_options.h"

namespace {

void usage(const char* prog) {
  std::printf("usage: %s options\n", prog);
  std::printf("options: \n");
  std::printf(
      "   -d --device id \t- camera num[0-3]\n"
      "   -b --brightness num \t- brightness [0-255]\n"
      "   -s --saturation num\t- saturation [0-255]\n"
      "   -c --contrast num\t- contrast [0-255]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) {
    usage(argv[0]);
    std::printf("See camtune(1).\n");
    return 0;
  }
  camtune::Request req;
  switch (camtune::parse_request(argc, argv, &req)) {
    case camtune::Parse::kOk:
      break;
    case camtune::Parse::kNoCamera:
      usage(argv[0]);
      return 0;
    case camtune::Parse::kBad:
      usage(argv[0]);
      return 1;
  }
  const camtune::Decoder dec = camtune::decoder_of(req.camera);
  dv::I2cDevice bus;
  if (dv::i2c_open(&bus, dec.bus) != 0) {
    std::printf("i2c driver not found\n");
    return 1;
  }
  if (dv::i2c_ioctl(&bus, I2C_SLAVE, dec.address >> 1) != 0) {
    std::printf("i2c slave device error. Address: 0x%.2x\n", dec.address);
    dv::i2c_close(&bus);
    return 1;
  }
  for (int s = 0; s < camtune::kSettings; ++s) {
    if (!req.given[s]) continue;
    const uint8_t msg[2] = {camtune::kRegister[s], req.value[s]};
    if (dv::i2c_write(&bus, msg, sizeof msg) != 2)
      std::printf("Can't change %s value", camtune::kName[s]);
  }
  dv::i2c_close(&bus);
  return 0;
}
