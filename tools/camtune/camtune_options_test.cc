/*
 * Drives camtune::parse_request with argument vectors built the way main receives them, and
 * compares the parse result, the camera and each setting's value. It also checks decoder_of for
 * all four cameras.
 */
#include "tools/camtune/camtune_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using camtune::Parse;

// The program name goes first because getopt_long starts reading at argv[1]; argv points into the
// strings of args, a local copy that lives until parse_request returns.
Parse parse(std::vector<std::string> args, camtune::Request* req) {
  args.insert(args.begin(), "camtune");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // A closing null pointer, as in a real argv.
  argv.push_back(nullptr);
  return camtune::parse_request(static_cast<int>(args.size()), argv.data(), req);
}

// Values are taken modulo 256: 300 gives 44, 256 gives 0 and -1 gives 255. A value given without a
// camera is still recorded, as the "-b 10" case shows.
TEST(CamtuneOptions, CameraAndValues) {
  struct Case {
    std::vector<std::string> args;
    Parse result;
    int camera;
    int b, s, c;  // -1: not given
  } cases[] = {
      {{"-d", "2", "-b", "300"}, Parse::kOk, 2, 44, -1, -1},
      {{"-d", "1"}, Parse::kOk, 1, -1, -1, -1},
      {{"--device", "3", "--contrast", "7", "--saturation=256", "--brightness", "255"},
       Parse::kOk,
       3,
       255,
       0,
       7},
      {{"-d", "0", "-b", "-1"}, Parse::kOk, 0, 255, -1, -1},
      {{"-c", "5", "-d", "0"}, Parse::kOk, 0, -1, -1, 5},
      {{"-d", "4"}, Parse::kNoCamera, -1, -1, -1, -1},
      {{"-d", "-1"}, Parse::kNoCamera, -1, -1, -1, -1},
      {{"-d", "x"}, Parse::kNoCamera, -1, -1, -1, -1},
      {{"-d", "1x"}, Parse::kNoCamera, -1, -1, -1, -1},
      {{"-d", ""}, Parse::kNoCamera, -1, -1, -1, -1},
      {{"-b", "10"}, Parse::kNoCamera, -1, 10, -1, -1},
      {{}, Parse::kNoCamera, -1, -1, -1, -1},
      // A value that is no number is refused, never written as 0.
      {{"-d", "0", "-b", "bright"}, Parse::kBad, 0, -1, -1, -1},
      {{"-d", "0", "-s", ""}, Parse::kBad, 0, -1, -1, -1},
      {{"-d", "0", "-c", "12.5"}, Parse::kBad, 0, -1, -1, -1},
      {{"-d", "0", "-x"}, Parse::kBad, 0, -1, -1, -1},
      {{"-d", "0", "-b"}, Parse::kBad, 0, -1, -1, -1},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    camtune::Request req;
    ASSERT_EQ(parse(c.args, &req), c.result) << what;
    // After kBad the contents of the request are not checked.
    if (c.result == Parse::kBad) continue;
    EXPECT_EQ(req.camera, c.camera) << what;
    const int want[3] = {c.b, c.s, c.c};
    for (int s = 0; s < camtune::kSettings; ++s) {
      // A want of -1 means the setting must not be marked as given.
      EXPECT_EQ(req.given[s], want[s] >= 0) << what << camtune::kName[s];
      if (want[s] >= 0) {
        EXPECT_EQ(req.value[s], want[s]) << what << camtune::kName[s];
      }
    }
  }
}

// address is the 8-bit form; main shifts it right by one for I2C_SLAVE, so 0xB8 becomes 0x5C.
TEST(CamtuneOptions, DecoderOfEachCamera) {
  struct Case {
    int camera;
    const char* bus;
    int address;
  } cases[] = {{0, "/dev/i2c-0", 0xB8},
               {1, "/dev/i2c-0", 0xBA},
               {2, "/dev/i2c-1", 0xB8},
               {3, "/dev/i2c-1", 0xBA}};
  for (const Case& c : cases) {
    camtune::Decoder d = camtune::decoder_of(c.camera);
    EXPECT_STREQ(d.bus, c.bus);
    EXPECT_EQ(d.address, c.address);
  }
}

}  // namespace
