// Peer decoders as oracles: libjpeg-turbo (library and djpeg) and ffmpeg
// decode our files without a warning, to the right size, close to the
// source; the entropy-coded data holds no marker (every 0xFF is stuffed).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/devices/zarn3.h"
#include "lib/jcodec/jcodec.h"
#include "lib/jcodec/jcodec_test_util.h"

namespace dv {
namespace {

using jtest::Scene;

struct Case {
  int w, h;
  Scene scene;
  double min_psnr_y;  // luma PSNR floor in dB
  double min_psnr_c;  // chroma PSNR floor
};

const Case kCases[] = {
    {704, 288, Scene::kCamera, 33, 35}, {704, 240, Scene::kCamera, 33, 35},
    {352, 288, Scene::kCamera, 33, 35}, {176, 144, Scene::kCamera, 33, 35},
    {704, 288, Scene::kNoise, 11, 11},  {352, 288, Scene::kCheckers, 6, 6},
    {176, 144, Scene::kBars, 20, 20},   {176, 144, Scene::kGrey, 99, 99},
};

std::string name(const Case& c) {
  static const char* scenes[] = {"camera", "noise", "grey", "checkers", "bars"};
  return std::to_string(c.w) + "x" + std::to_string(c.h) + "_" + scenes[static_cast<int>(c.scene)];
}

std::vector<uint8_t> encode(const Case& c, const std::vector<uint8_t>& planar) {
  std::vector<uint8_t> z(planar.size());
  EXPECT_EQ(0, planar_to_zarn3(planar.data(), z.data(), c.w, c.h));
  std::vector<uint8_t> out(jcodec_max_size(c.w, c.h));
  const int n = jcodec_encode_zarn3(z.data(), c.w, c.h, out.data(), out.size());
  EXPECT_GT(n, 0) << name(c);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void expect_close(const Case& c, const std::vector<uint8_t>& src, const std::vector<uint8_t>& dec,
                  const char* who) {
  ASSERT_EQ(src.size(), dec.size()) << who << " " << name(c);
  const size_t ny = static_cast<size_t>(c.w) * c.h;
  const double py = jtest::psnr(src.data(), dec.data(), ny);
  const double pc = jtest::psnr(src.data() + ny, dec.data() + ny, ny / 2);
  EXPECT_GE(py, c.min_psnr_y) << who << " " << name(c) << " luma";
  EXPECT_GE(pc, c.min_psnr_c) << who << " " << name(c) << " chroma";
}

TEST(JcodecPeer, LibjpegDecodesWithoutWarnings) {
  for (const Case& c : kCases) {
    const std::vector<uint8_t> src = jtest::make_planar(c.w, c.h, c.scene, 21);
    const std::vector<uint8_t> jpg = encode(c, src);
    const jtest::Decoded d = jtest::decode_libjpeg(jpg.data(), jpg.size());
    ASSERT_TRUE(d.ok) << name(c) << ": " << d.error;
    EXPECT_EQ(0, d.warnings) << name(c);
    EXPECT_EQ(c.w, d.width);
    EXPECT_EQ(c.h, d.height);
    expect_close(c, src, d.planar, "libjpeg");
  }
}

TEST(JcodecPeer, EntropyDataHasOnlyStuffedFF) {
  for (const Case& c : kCases) {
    const std::vector<uint8_t> jpg = encode(c, jtest::make_planar(c.w, c.h, c.scene, 22));
    ASSERT_GT(jpg.size(), static_cast<size_t>(JPEG_HEADER_SIZE + 2));
    ASSERT_EQ(0xFF, jpg[jpg.size() - 2]);
    ASSERT_EQ(0xD9, jpg[jpg.size() - 1]);
    int ff = 0;
    for (size_t i = JPEG_HEADER_SIZE; i + 2 < jpg.size(); ++i) {
      if (jpg[i] == 0xFF) {
        ++ff;
        ASSERT_EQ(0x00, jpg[i + 1]) << name(c) << " offset " << i;
        ++i;
      }
    }
    if (c.scene == Scene::kNoise) {
      EXPECT_GT(ff, 0) << "noise should produce 0xFF bytes";
    }
  }
}

TEST(JcodecPeer, DjpegAndFfmpegDecodeWithoutMessages) {
  jtest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : kCases) {
    const std::vector<uint8_t> src = jtest::make_planar(c.w, c.h, c.scene, 23);
    const std::vector<uint8_t> jpg = encode(c, src);
    const std::string in = dir.path() + "/" + name(c) + ".jpg";
    ASSERT_TRUE(jtest::write_file(in, jpg.data(), jpg.size()));

    std::string out;
    const std::string ppm = dir.path() + "/" + name(c) + ".ppm";
    EXPECT_EQ(0, jtest::run_command("djpeg -outfile '" + ppm + "' '" + in + "'", &out)) << out;
    EXPECT_EQ("", out) << "djpeg " << name(c);
    const std::vector<uint8_t> p = jtest::read_file(ppm);
    const std::string want_head =
        "P6\n" + std::to_string(c.w) + " " + std::to_string(c.h) + "\n255\n";
    EXPECT_EQ(want_head, std::string(p.begin(), p.begin() + std::min(p.size(), want_head.size())));

    out.clear();
    const std::string yuv = dir.path() + "/" + name(c) + ".yuv";
    // The decoder's own format (full-range 4:2:0), so no conversion runs.
    const int rc = jtest::run_command(
        "ffmpeg -nostdin -hide_banner -v warning -i '" + in + "' -f rawvideo -y '" + yuv + "'",
        &out);
    EXPECT_EQ(0, rc) << out;
    // ffmpeg's probe reports "EOI missing" for very small files (libjpeg-turbo's
    // own 1 kB grey picture gets it too), so the grey case is not held to it.
    if (c.scene != Scene::kGrey) {
      EXPECT_EQ("", out) << "ffmpeg " << name(c);
    }
    const std::vector<uint8_t> dec = jtest::read_file(yuv);
    expect_close(c, src, dec, "ffmpeg");
  }
}

// A 240-line picture is coded in 15 macroblock rows and never read past its
// end (the buffer is exactly the picture; the sanitizer build checks it).
TEST(JcodecMotion, NtscPictureStaysInside) {
  const int w = 704, h = 240;
  const std::vector<uint8_t> z = jtest::make_zarn3(w, h, Scene::kCamera, 5);
  ASSERT_EQ(yuv420_size(w, h), z.size());
  MJPEGHandle* hd = MJPEGencodeOPEN(nullptr);
  ASSERT_EQ(0, MJPEGencodeSIZE(hd, w, h));
  std::vector<uint8_t> out(131072);
  const int n =
      MJPEGencodeENCODE(hd, out.data(), z.data(), 0, nullptr, static_cast<int>(out.size()));
  ASSERT_GT(n, 0);
  const jtest::Decoded d = jtest::decode_libjpeg(out.data(), static_cast<size_t>(n));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(704, d.width);
  EXPECT_EQ(240, d.height);
  MJPEGencodeCLOSE(hd);
}

}  // namespace
}  // namespace dv
