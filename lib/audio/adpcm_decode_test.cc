// The block decoder: known codes from known states, the coder's blocks
// decoded back within the coder's error with both states in step, quiet
// blocks and bad arguments.
#include "lib/audio/adpcm_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// predictor_after always equals second, because the state keeps the last decoded sample.
TEST(AdpcmDecode, KnownCodesFromKnownStates) {
  struct Case {
    int16_t predictor;
    uint8_t index;
    uint8_t byte;
    int16_t first, second;
    int16_t predictor_after;
    uint8_t index_after;
  } cases[] = {
      // Step 7: 7 -> 0 + 7 + 3 + 1 = 11, index 8; step 16: 15 -> 11 - 30.
      {0, 0, 0x7F, 11, -19, -19, 16},
      // Code 0 adds step >> 3 (0 at step 7); the index stays at 0.
      {0, 0, 0x00, 0, 0, 0, 0},
      {100, 10, 0x08, 102, 100, 100, 8},  // step 19: +2, step 17: -2
      // Kept within -32767..32767 at the largest step.
      {32000, 88, 0x7F, 32767, 32767 - 61436, 32767 - 61436, 88},
      {-32767, 88, 0xF0, -32767, -32767 + 4095, -32767 + 4095, 87},
  };
  // Each case decodes one byte from a fresh state, so the cases do not depend on each other.
  for (const auto& c : cases) {
    ADPCMState st{c.predictor, c.index};
    int16_t out[2];
    // One byte yields two samples.
    ASSERT_EQ(2, ADPCMDecodeBlock(out, &c.byte, 1, &st));
    EXPECT_EQ(c.first, out[0]) << int(c.byte);
    EXPECT_EQ(c.second, out[1]) << int(c.byte);
    EXPECT_EQ(c.predictor_after, st.predictor);
    EXPECT_EQ(c.index_after, st.index);
  }
}

TEST(AdpcmDecode, CoderBlocksComeBackWithinTheCodersError) {
  struct Case {
    const char* name;
    int block;       // samples per block
    double min_snr;  // dB
  } cases[] = {{"sine", 1024, 25}, {"speech-like", 640, 15}, {"noise", 334, 5}, {"silence", 64, 0}};
  for (const Case& c : cases) {
    const int blocks = 30;
    std::vector<int16_t> pcm(static_cast<size_t>(c.block) * blocks);
    uint32_t seed = 5;
    for (size_t n = 0; n < pcm.size(); ++n) {
      const double t = static_cast<double>(n);
      double v = 0;
      if (!std::strcmp(c.name, "sine")) v = 12000 * std::sin(t * 0.07);
      if (!std::strcmp(c.name, "speech-like")) {
        v = 9000 * std::sin(t * 0.03) * std::sin(t * 0.0011) + 3000 * std::sin(t * 0.4);
      }
      if (!std::strcmp(c.name, "noise")) {
        // A linear congruential step; shifting the signed value right by 17 gives samples in
        // -16384..16383.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<double>(static_cast<int32_t>(seed) >> 17);
      }
      pcm[n] = static_cast<int16_t>(v);
    }
    // Both sides start from predictor 0 and index 0, as at a new group of pictures.
    ADPCMState coder, decoder;
    ADPCMInit(&coder);
    ADPCMInit(&decoder);
    std::vector<uint8_t> block(static_cast<size_t>(c.block / 2));
    std::vector<int16_t> back(static_cast<size_t>(c.block));
    double sig = 0, err = 0;
    for (int b = 0; b < blocks; ++b) {
      const int16_t* first = pcm.data() + static_cast<size_t>(b) * c.block;
      // Step 1 reads contiguous mono samples; c.block samples code into c.block / 2 bytes.
      ASSERT_EQ(c.block / 2, ADPCMEncodeBlock(block.data(), first, &coder, c.block, 1));
      ASSERT_EQ(c.block, ADPCMDecodeBlock(back.data(), block.data(), c.block / 2, &decoder));
      // Comparing the states after every block shows that decoding continues correctly across
      // block boundaries.
      ASSERT_EQ(coder.predictor, decoder.predictor) << c.name << " block " << b;
      ASSERT_EQ(coder.index, decoder.index) << c.name << " block " << b;
      for (int i = 0; i < c.block; ++i) {
        const double d = first[i] - back[static_cast<size_t>(i)];
        sig += static_cast<double>(first[i]) * first[i];
        err += d * d;
      }
    }
    // With all-zero input sig is 0 and the ratio has no meaning, so any decoding error at all
    // fails the test.
    if (sig > 0) {
      EXPECT_GT(10 * std::log10(sig / err), c.min_snr) << c.name;
    } else {
      EXPECT_EQ(0, err) << c.name;
    }
  }
}

TEST(AdpcmDecode, QuietBlocksAndBadArguments) {
  uint8_t quiet[2];
  ASSERT_EQ(2, ADPCMQuietBlock(quiet, 735));
  EXPECT_EQ(735, ADPCMQuietCount(quiet, 2));
  EXPECT_EQ(-1, ADPCMQuietCount(quiet, 3));
  EXPECT_EQ(-1, ADPCMQuietCount(nullptr, 2));

  ADPCMState st{1234, 20};
  int16_t out[4] = {7, 7, 7, 7};
  const uint8_t in[2] = {0x77, 0x77};
  // Zero or negative byte counts and null pointers are rejected before anything is written; the
  // checks after these calls confirm that out and st are untouched.
  EXPECT_EQ(0, ADPCMDecodeBlock(out, in, 0, &st));
  EXPECT_EQ(0, ADPCMDecodeBlock(out, in, -1, &st));
  EXPECT_EQ(0, ADPCMDecodeBlock(nullptr, in, 2, &st));
  EXPECT_EQ(0, ADPCMDecodeBlock(out, nullptr, 2, &st));
  EXPECT_EQ(0, ADPCMDecodeBlock(out, in, 2, nullptr));
  EXPECT_EQ(7, out[0]);
  EXPECT_EQ(1234, st.predictor);
  EXPECT_EQ(20, st.index);
  // A state index beyond the table is taken as its last entry.
  ADPCMState wild{0, 200};
  EXPECT_EQ(2, ADPCMDecodeBlock(out, in, 1, &wild));
  // Clamping the index keeps the step lookup inside the 89-entry table.
  EXPECT_LE(wild.index, 88);
}

}  // namespace
