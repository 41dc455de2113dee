#include "lib/avi/avi_ima_adpcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "lib/platform/le.h"

namespace {

TEST(AviIma, SamplesPerBlock) {
  struct {
    uint32_t channels, block_align, want;
  } cases[] = {{1, 256, 505}, {2, 512, 505}, {1, 1024, 2041}, {2, 2048, 2041}, {1, 4, 0},
               {1, 258, 0},   {2, 260, 0},   {3, 1024, 0},    {0, 256, 0},     {1, 0x10000, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(avi_ima_samples_per_block(c.channels, c.block_align), c.want)
        << c.channels << " channels, block align " << c.block_align;
}

TEST(AviIma, WaveFormat) {
  uint8_t f[AVI_IMA_WAVE_FORMAT_SIZE];
  ASSERT_EQ(avi_ima_wave_format(1, 11025, 256, f), 20u);
  EXPECT_EQ(dv::get_u16le(f), 0x11);
  EXPECT_EQ(dv::get_u16le(f + 2), 1);
  EXPECT_EQ(dv::get_u32le(f + 4), 11025u);
  EXPECT_EQ(dv::get_u32le(f + 8), 5589u);  // 256 x 11025 / 505, rounded up
  EXPECT_EQ(dv::get_u16le(f + 12), 256);
  EXPECT_EQ(dv::get_u16le(f + 14), 4);
  EXPECT_EQ(dv::get_u16le(f + 16), 2);
  EXPECT_EQ(dv::get_u16le(f + 18), 505);
  EXPECT_EQ(avi_ima_wave_format(2, 11025, 260, f), 0u);
  EXPECT_EQ(avi_ima_wave_format(1, 0, 256, f), 0u);
}

std::vector<int16_t> tone(size_t frames, uint32_t channels, double amplitude) {
  std::vector<int16_t> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c)
      v[i * channels + c] = static_cast<int16_t>(
          amplitude * std::sin(2 * M_PI * (440.0 + 220.0 * c) * static_cast<double>(i) / 11025));
  return v;
}

TEST(AviIma, BlocksDecodeAloneAndFollowTheSignal) {
  for (uint32_t channels : {1u, 2u}) {
    const uint32_t align = 256 * channels;
    AviImaCoder c;
    ASSERT_EQ(avi_ima_init(&c, channels, align), 0);
    const uint32_t spb = c.samples_per_block;
    const std::vector<int16_t> in = tone(4 * spb, channels, 12000);
    std::vector<uint8_t> block(align);
    std::vector<int16_t> out(spb * channels);
    double err = 0;
    for (uint32_t b = 0; b < 4; ++b) {
      const int16_t* src = in.data() + b * spb * channels;
      avi_ima_encode_block(&c, src, block.data());
      ASSERT_EQ(avi_ima_decode_block(channels, align, block.data(), out.data()), 0);
      // The header carries the block's first sample exactly.
      for (uint32_t ch = 0; ch < channels; ++ch) EXPECT_EQ(out[ch], src[ch]);
      for (size_t i = 0; i < out.size(); ++i) err += std::abs(out[i] - src[i]);
    }
    // Channels stay apart (the right tone is not the left one) and close to the input.
    EXPECT_LT(err / static_cast<double>(in.size()), 300) << channels << " channels";
  }
}

TEST(AviIma, CodingDecodedAdpcmGivesTheSameCodes) {
  // What the export relies on: samples that an IMA decoder made are coded
  // again into the very same codes, so moving audio from the archive's
  // blocks into these blocks adds no second loss.
  AviImaCoder c;
  ASSERT_EQ(avi_ima_init(&c, 1, 512), 0);
  const std::vector<int16_t> in = tone(c.samples_per_block, 1, 20000);
  std::vector<uint8_t> first(512), second(512);
  avi_ima_encode_block(&c, in.data(), first.data());
  std::vector<int16_t> decoded(c.samples_per_block);
  ASSERT_EQ(avi_ima_decode_block(1, 512, first.data(), decoded.data()), 0);
  AviImaCoder again;
  ASSERT_EQ(avi_ima_init(&again, 1, 512), 0);
  avi_ima_encode_block(&again, decoded.data(), second.data());
  EXPECT_EQ(first, second);
}

}  // namespace
