// The audio track: ADPCM blocks of one or two channels come out as
// interleaved big-endian PCM, quiet blocks as silence, a group start resets
// the decoder; pieces are timed back to back on the video's clock and never
// go back in time, whatever the frames and pieces that come.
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

constexpr int64_t kOut = AudioClock::kLeftOut;
constexpr int64_t kNoFrame = -1;

// One step: a video frame (unless kNoFrame), then a piece of audio.
struct Step {
  int64_t video_ms;
  size_t frames;
  int rate;
  int64_t want;
};

struct ClockCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(AudioClock, AdverseSequencesOnlyGoForward) {
  const ClockCase cases[] = {
      {"back to back whatever the frames' jitter",
       {{1000, 1100, 11000, 900},  // the first piece ended at the frame before it
        {1090, 1100, 11000, 1000},
        {1230, 1100, 11000, 1100},
        {kNoFrame, 2200, 11000, 1200},
        {1420, 1100, 11000, 1400}}},
      {"nothing before the first picture, nothing for an empty piece",
       {{kNoFrame, 1100, 11000, kOut}, {1000, 0, 11000, kOut}, {kNoFrame, 1100, 11000, 900}}},
      {"a camera without signal: the audio runs on by its samples",
       {{1000, 1100, 11000, 900},
        {kNoFrame, 1100, 11000, 1000},
        {kNoFrame, 1100, 11000, 1100},
        {kNoFrame, 1100, 11000, 1200}}},
      {"samples lost (hub dropped us, arena overrun): a gap forward",
       {{1000, 1100, 11000, 900}, {5000, 1100, 11000, 4900}, {5100, 1100, 11000, 5000}}},
      {"a loss just under the resync distance is bridged",
       {{1000, 1100, 11000, 900}, {1390, 1100, 11000, 1000}, {1490, 1100, 11000, 1100}}},
      {"the video's clock falls 2.7 s behind the audio: left out until it catches up",
       {{10000, 1100, 11000, 9900},
        {10100, 1100, 11000, 10000},
        {7400, 1100, 11000, kOut},
        {7500, 1100, 11000, kOut},
        {kNoFrame, 11000, 11000, kOut},
        {9950, 1100, 11000, 10100},  // within kResyncMs again: back to back
        {10050, 1100, 11000, 10200}}},
      {"the same frame time again and again",
       {{2000, 1100, 11000, 1900},
        {2000, 1100, 11000, 2000},
        {2000, 1100, 11000, 2100},
        {2000, 1100, 11000, 2200},
        {2000, 1100, 11000, kOut}}},
      {"a new rate begins where the old one ended",
       {{1000, 1100, 11000, 900},
        {1000, 550, 5500, 1000},
        {1200, 1100, 11000, 1100},
        {9000, 2205, 22050, 8900}}},
      {"a new rate while the video is behind still goes forward",
       {{5000, 1100, 11000, 4900}, {5100, 1100, 11000, 5000}, {100, 2205, 22050, 5100}}},
  };
  for (const ClockCase& c : cases) {
    AudioClock clock;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.video_ms != kNoFrame) clock.on_video(s.video_ms);
      EXPECT_EQ(s.want, clock.stamp_ms(s.frames, s.rate)) << c.name << ", step " << i;
    }
  }
}

// Random frames (steps back, jumps, repeats) and pieces (sizes, rates): a
// piece never begins before the one before it ended, and one that goes is
// never far ahead of the video's clock.
TEST(AudioClock, RandomSequencesNeverOverlap) {
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const int rates[] = {5512, 7350, 11025, 22050};
  for (int round = 0; round < 50; ++round) {
    AudioClock clock;
    int64_t video = 1000000;
    int64_t last_start = kOut, last_end = 0;
    int sent = 0;
    for (int i = 0; i < 400; ++i) {
      const uint32_t r = next(100);
      if (r < 60) {
        video += 40;  // the next frame
      } else if (r < 65) {
        video -= static_cast<int64_t>(next(4000));  // a clock behind
      } else if (r < 70) {
        video += static_cast<int64_t>(next(10000));  // a gap
      }
      if (r < 75) clock.on_video(video);
      const int rate = rates[round % 4 == 3 ? next(4) : round % 4];
      const size_t frames = 1 + next(4000);
      const int64_t start = clock.stamp_ms(frames, rate);
      if (start == kOut) continue;
      ++sent;
      if (last_start != kOut) {
        ASSERT_GE(start, last_end) << "round " << round << ", piece " << i;
      }
      last_start = start;
      last_end = start + static_cast<int64_t>(frames) * 1000 / rate;
    }
    EXPECT_GT(sent, 0) << round;
  }
}

TEST(AudioClock, ASampleClockFasterThanTheVideoLosesSmallPiecesOnly) {
  AudioClock clock;
  int64_t video = 1000, last_end = 0;
  int left_out = 0;
  for (int i = 0; i < 1000; ++i) {
    video += 98;  // 2 % slower than the 100 ms pieces
    clock.on_video(video);
    const int64_t start = clock.stamp_ms(1100, 11000);
    if (start == kOut) {
      ++left_out;
      continue;
    }
    ASSERT_GE(start, last_end) << i;
    ASSERT_LE(start - (video - 100), AudioClock::kResyncMs) << i;
    last_end = start + 100;
  }
  // The audio gains 2 s on the video over 1000 pieces; what kResyncMs lets it
  // keep ahead is not left out.
  EXPECT_GE(left_out, 16);
  EXPECT_LE(left_out, 20);
}

TEST(PlaceAfter, ASessionsPiecesOnlyGoForward) {
  struct Case {
    uint64_t pts, duration, next;
    bool sent;
    uint64_t want_pts, want_next;
  } cases[] = {
      {0, 100, 0, true, 0, 100},       // the first piece
      {500, 100, 500, true, 500, 600},  // back to back
      {900, 100, 500, true, 900, 1000},  // a gap forward stays
      {499, 100, 500, true, 500, 600},  // a rounding step back: moved to the end
      {450, 100, 500, true, 500, 600},  // overlapping: moved
      {400, 100, 500, false, 400, 500},  // wholly before: left out
      {0, 100, 2700, false, 0, 2700},    // far back: left out, the end kept
  };
  for (const Case& c : cases) {
    uint64_t pts = c.pts, next = c.next;
    EXPECT_EQ(c.sent, place_after(&pts, c.duration, &next)) << c.pts << "/" << c.next;
    EXPECT_EQ(c.want_pts, pts) << c.pts << "/" << c.next;
    EXPECT_EQ(c.want_next, next) << c.pts << "/" << c.next;
  }
}

}  // namespace
}  // namespace dv::rtsp
