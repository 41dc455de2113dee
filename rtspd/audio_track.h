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

// Start times (ms on one camera's clock) of consecutive pieces of audio: they
// follow each other by their sample counts, so the player hears no gap or
// overlap, and are set again from the video's clock when they fall behind it
// by more than kResyncMs (samples lost to a dropped hub connection or an
// overrun arena, a gap in the capture, a restarted camtap).
//
// The video's clock is read from the hub's order, not from the time a piece
// is handled: a piece that follows a frame in the hub's order was captured
// after it, so the piece ends at that frame's capture time plus the audio
// taken since the frame. A reader that stalls and then works off its backlog
// sees the same times as one that never stalled.
//
// A piece never starts before the end of the one before it. Audio that runs
// ahead of the video's clock by more than kResyncMs (its sample clock faster
// than the video's, a camera clock that jumped) is left out until the video
// catches up: a gap forward, never a step back.
class AudioClock {
 public:
  static constexpr int64_t kResyncMs = 300;
  static constexpr int64_t kLeftOut = INT64_MIN;

  // A frame of the camera, captured at capture_ms on its clock, was taken
  // from the hub.
  void on_video(int64_t capture_ms);
  bool has_video() const { return have_video_; }
  // The piece of `frames` sample frames at `rate` per second taken from the
  // hub now: its start, or kLeftOut when it is not to be sent (no video
  // yet, an empty piece, audio ahead of the video).
  int64_t stamp_ms(size_t frames, int rate);

 private:
  bool have_video_ = false;
  int64_t video_ms_ = 0;
  int64_t since_video_us_ = 0;  // audio taken since that frame
  bool started_ = false;
  int64_t anchor_ms_ = 0;
  uint64_t frames_since_anchor_ = 0;
  int rate_ = 0;
};

// One client's audio timeline (GStreamer times, ns): a piece may not start
// before the end of the piece sent before it. One that begins before it is
// moved to it; one that would lie wholly before it is left out (false).
// Whatever the clock above decided, a session's times only go forward.
bool place_after(uint64_t* pts, uint64_t duration, uint64_t* next);

}  // namespace dv::rtsp
