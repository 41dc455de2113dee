#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "lib/audio/adpcm.h"
#include "lib/mpeg4/mp4enc.h"
#include "tools/dvexport/media_info.h"
#include "tools/dvexport/time_text.h"
#include "tools/dvexport/timeline.h"

namespace dvexport {
namespace {

TEST(DvexportTimeline, GapsOverASecondAreFilled) {
  // 25 frames/s from t = 0; slack one second plus a frame.
  const Timeline t(25, 0, 26);
  struct {
    int64_t t_ms;
    uint64_t written, fill;
  } cases[] = {
      {400, 10, 0},      // on time
      {1400, 10, 0},     // a second late: within what whole-second group times blur
      {2400, 10, 50},    // two seconds late: frames 10..59 stay empty
      {2400, 59, 0},     // ... and once they are in, the frame is on time
      {100, 40, 0},      // ahead of its time: never moved back
      {60000, 0, 1500},  // a minute's pause
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.fill_before(c.t_ms, c.written), c.fill) << c.t_ms << " ms, " << c.written;
}

TEST(DvexportTimeline, RateFromTimeCodesOrGroupTimes) {
  RateMeter m;
  EXPECT_EQ(m.fps(), 0);
  // One camera of four at 25 pictures/s: 160 ms apart.
  m.add_group(1000, {0, 160, 320, 480});
  m.add_group(1003, {0, 160, 320});
  EXPECT_DOUBLE_EQ(m.fps(), 6.25);
  RateMeter no_codes;
  no_codes.add_group(1000, {0, 0, 0, 0, 0, 0});
  no_codes.add_group(1002, {0, 0, 0, 0, 0, 0});
  no_codes.add_group(1004, {0});
  EXPECT_DOUBLE_EQ(no_codes.fps(), 3.0);  // 12 frames in the 4 s before the last group
  struct {
    double fps;
    uint32_t rate, scale;
  } fractions[] = {{25, 25, 1}, {6.25, 25, 4}, {29.97, 2997, 100}, {0.0001, 0, 1}};
  for (const auto& f : fractions) {
    const Fraction r = fps_fraction(f.fps);
    EXPECT_EQ(r.rate, f.rate) << f.fps;
    EXPECT_EQ(r.scale, f.scale) << f.fps;
  }
}

TEST(DvexportMedia, PictureSizeFromOurMpeg4Coder) {
  for (auto [w, h] : {std::pair{704, 288}, {352, 240}, {176, 144}}) {
    MP4encodeParams p{};
    p.width = static_cast<uint16_t>(w);
    p.height = static_cast<uint16_t>(h);
    p.quant = 4;
    p.input_layout = MP4_LAYOUT_PLANAR;
    MP4encodeContext* ctx = MP4encodeOPEN(&p);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> picture(static_cast<size_t>(w * h * 3 / 2), 128);
    std::vector<uint8_t> out(MP4encodeMaxFrameBytes(w, h));
    MP4encodeStats stats{};
    const int n =
        MP4encodeENCODE(ctx, out.data(), out.size(), picture.data(), MP4_FRAME_INTRA, &stats);
    MP4encodeCLOSE(ctx);
    ASSERT_GT(n, 0);
    uint32_t gw = 0, gh = 0;
    ASSERT_TRUE(mpeg4_picture_size(out.data(), static_cast<size_t>(n), &gw, &gh));
    EXPECT_EQ(gw, static_cast<uint32_t>(w));
    EXPECT_EQ(gh, static_cast<uint32_t>(h));
    // Cut inside the layer header: no size rather than a wrong one.
    EXPECT_FALSE(mpeg4_picture_size(out.data(), 14, &gw, &gh));
  }
}

TEST(DvexportMedia, PictureSizeFromJpegFrameHeader) {
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46,  // SOI, APP0
                                     0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x20, 0x02, 0xC0,
                                     0x03, 0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0};
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(jpeg_picture_size(jpeg.data(), jpeg.size(), &w, &h));
  EXPECT_EQ(w, 704u);
  EXPECT_EQ(h, 288u);
  EXPECT_FALSE(jpeg_picture_size(jpeg.data(), 12, &w, &h));  // cut before the frame header
  std::vector<uint8_t> bad_length = jpeg;
  bad_length[5] = 0xFF;  // APP0 running past the end
  EXPECT_FALSE(jpeg_picture_size(bad_length.data(), bad_length.size(), &w, &h));
  EXPECT_FALSE(jpeg_picture_size(jpeg.data() + 2, jpeg.size() - 2, &w, &h));  // no SOI
}

TEST(DvexportMedia, Params) {
  long v = 0;
  EXPECT_TRUE(param_int(" -width=704 -height=288", "height", &v));
  EXPECT_EQ(v, 288);
  EXPECT_FALSE(param_int(" -xwidth=5", "width", &v));
  EXPECT_FALSE(param_int(" -rate=fast", "rate", &v));
  EXPECT_FALSE(param_int("-none", "rate", &v));
}

TEST(DvexportMedia, ArchiveAudioDecodesWhatCamtapsCoderWrote) {
  std::vector<int16_t> pcm(2000);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(9000 * std::sin(static_cast<double>(i) * 0.13));
  ADPCMState state;
  ADPCMInit(&state);
  std::vector<uint8_t> block(pcm.size() / 2);
  ASSERT_EQ(ADPCMEncodeBlock(block.data(), pcm.data(), &state, static_cast<int>(pcm.size()), 1),
            static_cast<int>(block.size()));
  ArchiveAudioDecoder d;
  std::vector<int16_t> out;
  d.decode(block.data(), 600, &out);  // two blocks continue each other
  d.decode(block.data() + 600, block.size() - 600, &out);
  ASSERT_EQ(out.size(), pcm.size());
  EXPECT_EQ(out.back(), state.predictor);  // the decoder tracks the coder exactly
  double err = 0;
  for (size_t i = 0; i < pcm.size(); ++i) err += std::abs(out[i] - pcm[i]);
  EXPECT_LT(err / static_cast<double>(pcm.size()), 400);
  // A quiet block: 2 bytes holding a count of silent samples.
  const uint8_t quiet[2] = {0x34, 0x01};
  out.clear();
  d.decode(quiet, 2, &out);
  EXPECT_EQ(out, std::vector<int16_t>(0x134, 0));
}

TEST(DvexportTime, ParseAndFormat) {
  setenv("TZ", "UTC0", 1);
  tzset();
  int64_t t = 0;
  ASSERT_TRUE(parse_time("1700000000", &t));
  EXPECT_EQ(t, 1700000000);
  ASSERT_TRUE(parse_time("2023-11-14 22:13:20", &t));
  EXPECT_EQ(t, 1700000000);
  ASSERT_TRUE(parse_time("2023-11-14T22:13", &t));
  EXPECT_EQ(t, 1700000000 - 20);
  // Past 2038: the archive's time words are unsigned.
  ASSERT_TRUE(parse_time("2040-01-01 00:00:00", &t));
  EXPECT_EQ(t, 2208988800);
  EXPECT_EQ(format_time(2208988800), "2040-01-01 00:00:00");
  for (const char* bad : {"", "yesterday", "2023-02-31 00:00:00", "2023-11-14 25:00:00",
                          "2023-11-14 22:13:20x", "12:00", "-5"})
    EXPECT_FALSE(parse_time(bad, &t)) << bad;
  EXPECT_EQ(format_duration(59.6), "1:00");
  EXPECT_EQ(format_duration(3725), "1:02:05");
}

}  // namespace
}  // namespace dvexport
