// The audio track: ADPCM blocks of one or two channels come out as
// interleaved big-endian PCM, quiet blocks as silence, a group start resets
// the decoder; pieces are timed back to back on the video's clock.
#include "rtspd/audio_track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace dv::rtsp {
namespace {

std::vector<uint8_t> adpcm_blocks(int blocks, int samples, std::vector<int16_t>* decoded) {
  std::vector<int16_t> pcm(static_cast<size_t>(blocks) * samples);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(10000 * std::sin(static_cast<double>(i) * 0.05));
  }
  ADPCMState coder, dec;
  ADPCMInit(&coder);
  ADPCMInit(&dec);
  std::vector<uint8_t> out(pcm.size() / 2);
  decoded->resize(pcm.size());
  for (int b = 0; b < blocks; ++b) {
    const size_t at = static_cast<size_t>(b) * samples;
    ADPCMEncodeBlock(out.data() + at / 2, pcm.data() + at, &coder, samples, 1);
    ADPCMDecodeBlock(decoded->data() + at, out.data() + at / 2, samples / 2, &dec);
  }
  return out;
}

int16_t be_sample(const std::vector<uint8_t>& pcm, size_t i) {
  return static_cast<int16_t>(pcm[2 * i] << 8 | pcm[2 * i + 1]);
}

TEST(AudioTrack, MonoBlocksBecomeBigEndianPcm) {
  std::vector<int16_t> want;
  const std::vector<uint8_t> adpcm = adpcm_blocks(4, 200, &want);
  AudioTrack track(1);
  std::vector<uint8_t> pcm;
  for (int b = 0; b < 4; ++b) {
    EXPECT_EQ(200, track.add_block(0, b == 0, adpcm.data() + 100 * b, 100));
  }
  ASSERT_EQ(800u, track.take(&pcm));
  ASSERT_EQ(1600u, pcm.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], be_sample(pcm, i)) << i;
  EXPECT_EQ(0u, track.take(&pcm));
  // A group start: the coder began again, so must the decoder.
  track.add_block(0, true, adpcm.data(), 100);
  ASSERT_EQ(200u, track.take(&pcm));
  for (size_t i = 0; i < 200; ++i) ASSERT_EQ(want[i], be_sample(pcm, i)) << i;
}

TEST(AudioTrack, StereoInterleavesAndWaitsForBothChannels) {
  std::vector<int16_t> want;
  const std::vector<uint8_t> adpcm = adpcm_blocks(2, 100, &want);
  AudioTrack track(2);
  std::vector<uint8_t> pcm;
  uint8_t quiet[2];
  ADPCMQuietBlock(quiet, 150);
  track.add_block(0, true, adpcm.data(), 100);  // 200 left samples
  EXPECT_EQ(0u, track.take(&pcm)) << "the right channel has nothing yet";
  EXPECT_EQ(150, track.add_block(1, true, quiet, 2));
  ASSERT_EQ(150u, track.take(&pcm));
  for (size_t i = 0; i < 150; ++i) {
    ASSERT_EQ(want[i], be_sample(pcm, 2 * i));
    ASSERT_EQ(0, be_sample(pcm, 2 * i + 1));
  }
  // What one channel holds beyond the other is bounded.
  for (int i = 0; i < 1000; ++i) track.add_block(0, false, adpcm.data(), 100);
  track.add_block(1, false, quiet, 2);
  EXPECT_EQ(150u, track.take(&pcm));
  EXPECT_EQ(0, track.add_block(2, false, quiet, 2)) << "no third channel";
  EXPECT_EQ(0, track.add_block(0, false, quiet, 0));
}

TEST(AudioClock, PiecesFollowEachOtherAndResyncAfterAGap) {
  AudioClock clock;
  struct Step {
    int64_t now_ms;
    size_t frames;
    int64_t want;
  } steps[] = {
      {1000, 1100, 900},   // first piece: it ended when it came
      {1090, 1100, 1000},  // back to back, whatever the arrival jitter
      {1230, 1100, 1100}, {1310, 2200, 1200},
      {5000, 1100, 4900},  // far from the video's clock: set again
      {5105, 1100, 5000},
  };
  for (const Step& s : steps)
    EXPECT_EQ(s.want, clock.stamp_ms(s.now_ms, s.frames, 11000)) << s.now_ms;
}

}  // namespace
}  // namespace dv::rtsp
