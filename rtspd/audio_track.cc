#include "rtspd/audio_track.h"

#include <algorithm>

namespace dv::rtsp {

void AudioTrack::reset(int channels) {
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
  const int quiet = ADPCMQuietCount(data, static_cast<int>(size));
  if (key) ADPCMInit(&state_[channel]);
  if (quiet >= 0) {
    out.insert(out.end(), static_cast<size_t>(quiet), 0);
  } else {
    out.resize(before + 2 * size);
    ADPCMDecodeBlock(out.data() + before, data, static_cast<int>(size), &state_[channel]);
  }
  const int added = static_cast<int>(out.size() - before);
  if (out.size() > kMaxPending) {
    out.erase(out.begin(), out.begin() + static_cast<long>(out.size() - kMaxPending));
  }
  return added;
}

size_t AudioTrack::take(std::vector<uint8_t>* pcm) {
  pcm->clear();
  size_t frames = pending_[0].size();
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

int64_t AudioClock::stamp_ms(int64_t now_ms, size_t frames, int rate) {
  if (rate <= 0) return now_ms;
  const int64_t duration = static_cast<int64_t>(frames) * 1000 / rate;
  // The piece was captured up to its arrival.
  const int64_t estimate = now_ms - duration;
  int64_t start = anchor_ms_ + static_cast<int64_t>(frames_since_anchor_ * 1000 /
                                                    static_cast<uint64_t>(rate > 0 ? rate : 1));
  if (!started_ || rate != rate_ || start > estimate + kResyncMs || start < estimate - kResyncMs) {
    started_ = true;
    rate_ = rate;
    anchor_ms_ = estimate;
    frames_since_anchor_ = 0;
    start = estimate;
  }
  frames_since_anchor_ += frames;
  return start;
}

}  // namespace dv::rtsp
