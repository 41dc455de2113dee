/*
 * Turns hub audio blocks into interleaved big-endian PCM and times each piece. AudioTrack decodes
 * each channel into its own pending buffer, and take() drains only the frames both channels hold.
 * AudioClock chains pieces from an anchor and re-anchors them from the latest video frame.
 * place_after keeps one session's times moving forward.
 */
#include "rtspd/audio_track.h"

#include <algorithm>

namespace dv::rtsp {

void AudioTrack::reset(int channels) {
  // Any count other than 2 means mono; both decoders and both buffers are cleared either way.
  channels_ = channels == 2 ? 2 : 1;
  for (int c = 0; c < 2; ++c) {
    ADPCMInit(&state_[c]);
    pending_[c].clear();
  }
}

int AudioTrack::add_block(int channel, bool key, const uint8_t* data, size_t size) {
  if (channel < 0 || channel >= channels_ || data == nullptr || size == 0 || size > 65536) {
    return 0;
  }
  std::vector<int16_t>& out = pending_[channel];
  const size_t before = out.size();
  // A non-negative result is a quiet block's sample count; otherwise each byte decodes to two
  // samples, so 100 bytes give 200.
  const int quiet = ADPCMQuietCount(data, static_cast<int>(size));
  if (key) ADPCMInit(&state_[channel]);
  if (quiet >= 0) {
    out.insert(out.end(), static_cast<size_t>(quiet), 0);
  } else {
    out.resize(before + 2 * size);
    ADPCMDecodeBlock(out.data() + before, data, static_cast<int>(size), &state_[channel]);
  }
  // Counted before the trim, so the return may exceed what stays pending.
  const int added = static_cast<int>(out.size() - before);
  // Drops the oldest samples and keeps the newest kMaxPending.
  if (out.size() > kMaxPending) {
    out.erase(out.begin(), out.begin() + static_cast<long>(out.size() - kMaxPending));
  }
  return added;
}

size_t AudioTrack::take(std::vector<uint8_t>* pcm) {
  pcm->clear();
  size_t frames = pending_[0].size();
  // Only whole frames go out; the leading channel's surplus waits.
  if (channels_ == 2) frames = std::min(frames, pending_[1].size());
  if (frames == 0) return 0;
  pcm->resize(frames * static_cast<size_t>(channels_) * 2);
  uint8_t* p = pcm->data();
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels_; ++c) {
      const uint16_t v = static_cast<uint16_t>(pending_[c][i]);
      *p++ = static_cast<uint8_t>(v >> 8);
      *p++ = static_cast<uint8_t>(v);
    }
  }
  for (int c = 0; c < channels_; ++c) {
    pending_[c].erase(pending_[c].begin(), pending_[c].begin() + static_cast<long>(frames));
  }
  return frames;
}

void AudioClock::on_video(int64_t capture_ms) {
  have_video_ = true;
  video_ms_ = capture_ms;
  since_video_us_ = 0;
}

int64_t AudioClock::stamp_ms(size_t frames, int rate) {
  if (!have_video_ || rate <= 0 || frames == 0) return kLeftOut;
  const int64_t n = static_cast<int64_t>(frames);
  // 1100 frames at 11000 Hz last 100 ms, so after a frame at 1000 with nothing since, the estimate
  // is 900.
  const int64_t duration = n * 1000 / rate;
  // The piece ended about when it was handed over, right behind the audio
  // taken before it since the latest frame.
  const int64_t estimate = video_ms_ + since_video_us_ / 1000 - duration;
  // Kept in microseconds so that many pieces' sub-millisecond remainders still add up.
  since_video_us_ += n * 1000000 / rate;
  // The previous piece's end: with anchor 900 and 1100 frames sent at 11000 Hz, this is 1000.
  const int64_t next =
      anchor_ms_ + static_cast<int64_t>(frames_since_anchor_ * 1000 / static_cast<uint64_t>(
                                                                         rate_ > 0 ? rate_ : 1));
  int64_t start = next;
  if (!started_ || rate != rate_) {
    // First piece, or a new rate: anchored afresh, but never before the end
    // of what went before.
    start = started_ ? std::max(estimate, next) : estimate;
  } else if (next < estimate - kResyncMs) {
    start = estimate;  // samples were lost: a gap forward
  } else if (next > estimate + kResyncMs) {
    return kLeftOut;  // ahead of the video: wait for it
  }
  if (start != next || !started_ || rate != rate_) {
    started_ = true;
    rate_ = rate;
    anchor_ms_ = start;
    frames_since_anchor_ = 0;
  }
  frames_since_anchor_ += frames;
  return start;
}

bool place_after(uint64_t* pts, uint64_t duration, uint64_t* next) {
  if (*pts < *next) {
    // Wholly before: both pts and next are left unchanged.
    if (*pts + duration <= *next) return false;
    *pts = *next;
  }
  *next = *pts + duration;
  return true;
}

}  // namespace dv::rtsp
