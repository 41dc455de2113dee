#include "rtspd/frame_feed.h"

#include <algorithm>

namespace dv::rtsp {

namespace {

// The longest frame step a wrapped time code may stand for: a camera sends at
// least one frame in this time.
constexpr int kMaxWrapStepMs = 10000;

}  // namespace

int64_t FrameClock::stamp_ms(uint32_t gop_time, uint16_t time_code, bool group_start) {
  const int64_t gop_ms = static_cast<int64_t>(gop_time) * 1000;
  if (!started_) {
    started_ = true;
    group_base_ = gop_ms;
    last_code_ = time_code;
    last_gop_ = gop_time;
    last_ = group_base_ + time_code;
    return last_;
  }
  const bool wrapped = time_code < last_code_ && gop_time == last_gop_ &&
                       time_code + 65536 - last_code_ <= kMaxWrapStepMs;
  if (group_start) {
    group_base_ = std::max(last_ + step_, gop_ms) - time_code;
  } else if (gop_time != last_gop_ || (time_code < last_code_ && !wrapped)) {
    // A group whose first frame never came: it began no earlier than one
    // step after the last frame, nor before its own second.
    group_base_ = std::max(last_ + step_, gop_ms);
    group_start = true;
  } else if (wrapped) {
    group_base_ += 65536;  // the 16-bit time code wrapped within a long group
  }
  last_code_ = time_code;
  last_gop_ = gop_time;
  int64_t t = group_base_ + time_code;
  if (t <= last_) t = last_ + 1;
  if (!group_start) step_ = t - last_;
  last_ = t;
  return t;
}

std::string_view mp4v_config(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4 || data[0] != 0 || data[1] != 0 || data[2] != 1) return {};
  const uint8_t code = data[3];
  if (!(code == 0xB0 || code <= 0x2F)) return {};
  for (size_t i = 4; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
      return {reinterpret_cast<const char*>(data), i};
    }
  }
  return {};
}

bool jpeg_whole(const uint8_t* data, size_t size) {
  return data != nullptr && size >= 4 && data[0] == 0xFF && data[1] == 0xD8 &&
         data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

bool jpeg_size(const uint8_t* data, size_t size, int* width, int* height) {
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 4 <= size) {
    if (data[i] != 0xFF) return false;
    const uint8_t marker = data[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    const size_t len = static_cast<size_t>(data[i + 2]) << 8 | data[i + 3];
    if (len < 2 || i + 2 + len > size) return false;
    if (marker >= 0xC0 && marker <= 0xC2) {
      if (len < 7) return false;
      *height = data[i + 5] << 8 | data[i + 6];
      *width = data[i + 7] << 8 | data[i + 8];
      return *width > 0 && *height > 0;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // picture data before any frame header
    i += 2 + len;
  }
  return false;
}

namespace {

// Code-length counts of T.81 Tables K.3 to K.6, by class (0 DC, 1 AC) and id.
constexpr uint8_t kStdCounts[2][2][16] = {
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
     {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
    {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
     {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}},
};

}  // namespace

bool jpeg_standard_huffman(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 4 <= size) {
    if (data[i] != 0xFF) return false;
    const uint8_t marker = data[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0xDA) return true;  // scan data follows: every table seen
    const size_t len = static_cast<size_t>(data[i + 2]) << 8 | data[i + 3];
    if (len < 2 || i + 2 + len > size) return false;
    if (marker == 0xC4) {
      size_t p = i + 4;
      const size_t end = i + 2 + len;
      while (p < end) {
        if (p + 17 > end) return false;
        const int cls = data[p] >> 4, id = data[p] & 15;
        if (cls > 1 || id > 1) return false;
        size_t values = 0;
        for (int k = 0; k < 16; ++k) {
          if (data[p + 1 + k] != kStdCounts[cls][id][k]) return false;
          values += data[p + 1 + k];
        }
        p += 17 + values;
        if (p > end) return false;
      }
    }
    i += 2 + len;
  }
  return false;
}

FeedGate::Action FeedGate::decide(bool key_frame, uint64_t queued_bytes, uint64_t limit) {
  if (!started_) {
    // A client that joins waits for the next key frame; nothing is lost yet.
    if (!key_frame || queued_bytes > limit) return Action::kDrop;
    started_ = true;
  }
  if (queued_bytes > limit) waiting_key_ = true;
  if (waiting_key_ && (!key_frame || queued_bytes > limit)) {
    ++dropped_;
    return Action::kDrop;
  }
  waiting_key_ = false;
  ++pushed_;
  return Action::kPush;
}

}  // namespace dv::rtsp
