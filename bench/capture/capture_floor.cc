// capture_floor: the least work a capture daemon can do for the pictures
// camtap delivers, as the lower bound of bench/capture: the simulator's
// drawing of each camera's picture (the same call the simulated driver makes)
// and the same coder calls on it, in one process, with no hub, no driver
// requests and no messages. Four cameras take turns, one picture each, as
// camtap's four slots do; intra pictures come every GOP pictures of a camera.
//
//   capture_floor --codec mpeg4|mjpeg [--pictures N] [--warmup W] [--gop G] [--quant Q]
//
// Codes W + N pictures and prints one line: "pictures N cpu SECONDS bytes B"
// (user + system time of this process from its own accounting, and the bytes
// coded, over the last N pictures: the steady state after a warm-up of W).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/devices/capture_scene.h"
#include "lib/devices/zarn3.h"
#include "lib/jcodec/jcodec.h"
#include "lib/mpeg4/mp4enc.h"

namespace {

constexpr int kWidth = 704;
constexpr int kHeight = 288;
constexpr int kCameras = 4;
constexpr int kGrant = 131072;  // what camtap asks of the hub per picture

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

[[noreturn]] void usage() {
  std::fputs(
      "usage: capture_floor --codec mpeg4|mjpeg [--pictures N] [--warmup W] [--gop G]"
      " [--quant Q]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string codec;
  int pictures = 2000, warmup = 0, gop = 19, quant = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--codec") {
      codec = v;
    } else if (a == "--pictures") {
      pictures = std::atoi(v);
    } else if (a == "--warmup") {
      warmup = std::atoi(v);
    } else if (a == "--gop") {
      gop = std::atoi(v);
    } else if (a == "--quant") {
      quant = std::atoi(v);
    } else {
      usage();
    }
  }
  if ((codec != "mpeg4" && codec != "mjpeg") || pictures < 1 || warmup < 0 || gop < 1 ||
      gop > 0xFFFF || quant < 1 || quant > 31)
    usage();
  const bool mjpeg = codec == "mjpeg";

  dv::CapScene scene;
  dv::capscene_set_size(&scene, kWidth, kHeight);
  std::vector<uint8_t> picture(dv::yuv420_size(kWidth, kHeight));
  std::vector<uint8_t> out(kGrant);
  MP4encodeContext* mp4[kCameras] = {};
  MJPEGHandle* jpeg[kCameras] = {};
  if (mjpeg) init_stream_table();
  for (int c = 0; c < kCameras; ++c) {
    if (mjpeg) {
      jpeg[c] = MJPEGencodeOPEN(nullptr);
      if (!jpeg[c] || MJPEGencodeSIZE(jpeg[c], kWidth, kHeight) != 0) {
        std::fputs("capture_floor: MJPEGencodeOPEN failed\n", stderr);
        return 1;
      }
    } else {
      MP4encodeParams p{};
      p.width = kWidth;
      p.height = kHeight;
      p.quant = static_cast<uint16_t>(quant);
      p.gop = static_cast<uint16_t>(gop);
      p.time_resolution = 25;
      p.input_layout = MP4_LAYOUT_ZARN3;
      std::memset(p.mask, 1, sizeof p.mask);
      mp4[c] = MP4encodeOPEN(&p);
      if (!mp4[c]) {
        std::fprintf(stderr, "capture_floor: MP4encodeOPEN: %s\n", MP4encodeLastError());
        return 1;
      }
    }
  }
  // The backgrounds are drawn at the first use, as in the driver: not part
  // of the steady state.
  for (int c = 0; c < kCameras; ++c) dv::capscene_render(&scene, c, 0, false, picture.data());

  long bytes = 0;
  double t0 = cpu_seconds();
  for (int n = 0; n < warmup + pictures; ++n) {
    if (n == warmup) {
      t0 = cpu_seconds();
      bytes = 0;
    }
    const int c = n % kCameras;
    const int k = n / kCameras;  // the camera's own picture count
    // The ball moves: the driver's default (camN.motion=on), which the
    // bench's driver settings keep.
    dv::capscene_render(&scene, c, n, true, picture.data());
    int size;
    if (mjpeg) {
      MP4encodeStats stats{};
      size = MJPEGencodeENCODE(jpeg[c], out.data(), picture.data(), 0, &stats, kGrant);
    } else {
      MP4encodeStats stats{};
      size = MP4encodeENCODE(mp4[c], out.data(), out.size(), picture.data(),
                             k % gop == 0 ? MP4_FRAME_INTRA : MP4_FRAME_PREDICTED, &stats);
    }
    if (size <= 0) {
      std::fprintf(stderr, "capture_floor: picture %d not coded\n", n);
      return 1;
    }
    bytes += size;
  }
  const double cpu = cpu_seconds() - t0;
  std::printf("pictures %d cpu %.6f bytes %ld\n", pictures, cpu, bytes);
  for (int c = 0; c < kCameras; ++c) {
    MP4encodeCLOSE(mp4[c]);
    MJPEGencodeCLOSE(jpeg[c]);
  }
  if (mjpeg) free_stream_table();
  return 0;
}
