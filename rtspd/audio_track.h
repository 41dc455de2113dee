// The recorder's audio as a second track of every camera's stream: the line
// input's channels (hub streams 16 left and 17 right, IMA-ADPCM blocks) as
// 16-bit big-endian PCM, the L16 payload of RTP (RFC 3551), and the time of
// each piece on the video's clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/audio/adpcm_decode.h"

namespace dv::rtsp {

// Decodes the blocks of one or two channels and interleaves them.
class AudioTrack {
 public:
  // channels: 1 (one stream alone) or 2 (left and right at the same rate).
  explicit AudioTrack(int channels = 1) { reset(channels); }
  void reset(int channels);
  int channels() const { return channels_; }

  // One block of channel 0 or 1 as the hub carries it: an ADPCM block, or a
  // quiet block (2 bytes, the count of silent samples). key: the first block
  // of a group, where the coder starts again. Returns the samples it adds.
  int add_block(int channel, bool key, const uint8_t* data, size_t size);

  // Moves the whole sample frames both channels have into *pcm as
  // interleaved big-endian 16-bit samples; returns the frames moved.
  size_t take(std::vector<uint8_t>* pcm);

  // A channel that runs ahead of the other keeps at most this much.
  static constexpr size_t kMaxPending = 2 * 22050;

 private:
  int channels_ = 1;
  ADPCMState state_[2] = {};
  std::vector<int16_t> pending_[2];
};

// Start times (ms on the video's clock) of consecutive pieces of audio: they
// follow each other by their sample counts, so the player hears no gap or
// overlap, and are set again from the video's clock when they drift more
// than kResyncMs from it (a gap in the capture, a restarted camtap).
class AudioClock {
 public:
  static constexpr int64_t kResyncMs = 300;
  // now_ms: the video's clock at the arrival of the piece; frames: its
  // sample frames at `rate` per second.
  int64_t stamp_ms(int64_t now_ms, size_t frames, int rate);

 private:
  bool started_ = false;
  int64_t anchor_ms_ = 0;
  uint64_t frames_since_anchor_ = 0;
  int rate_ = 0;
};

}  // namespace dv::rtsp
