#include "rtspd/interleaved_queue.h"

#include <cstring>

namespace dv::rtsp {

namespace {

constexpr size_t kRtpHeader = 12;
// Written bytes are moved out of the way once there are this many and they
// are at least half of the buffer.
constexpr size_t kCompactAt = 64 * 1024;

// The payload of an RTP packet (version 2), past the contributing sources
// and the header extension; null when the packet is too short for them.
const uint8_t* rtp_payload(const uint8_t* p, size_t size, size_t* payload_size) {
  if (size < kRtpHeader || (p[0] >> 6) != 2) return nullptr;
  size_t off = kRtpHeader + 4u * (p[0] & 0x0F);
  if ((p[0] & 0x10) != 0) {
    if (off + 4 > size) return nullptr;
    off += 4 + 4u * (static_cast<size_t>(p[off + 2]) << 8 | p[off + 3]);
  }
  if (off > size) return nullptr;
  *payload_size = size - off;
  return p + off;
}

// Whether a packet's payload begins a frame. RTP JPEG: fragment offset 0.
// MPEG-4: a start code of the stream's headers or of a picture; the coded
// picture data never holds one, so a packet cut from the middle of a frame
// cannot look like it.
bool starts_frame(bool mjpeg, const uint8_t* payload, size_t size) {
  if (mjpeg) return size >= 4 && payload[1] == 0 && payload[2] == 0 && payload[3] == 0;
  if (size < 4 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return false;
  const uint8_t code = payload[3];
  return code <= 0x2F || code == 0xB0 || code == 0xB3 || code == 0xB5 || code == 0xB6;
}

}  // namespace

bool mp4v_starts_key_frame(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 4 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
      return (data[i + 4] >> 6) == 0;
    }
  }
  return false;
}

void InterleavedQueue::add(uint8_t channel, Packet kind, const uint8_t* packet, size_t size) {
  uint8_t* room = begin_add(channel, size);
  if (room == nullptr) return;
  std::memcpy(room, packet, size);
  end_add(kind);
}

uint8_t* InterleavedQueue::begin_add(uint8_t channel, size_t size) {
  if (adding_open_) bytes_.resize(adding_);  // a unit never ended is dropped
  adding_open_ = false;
  if (size > 0xFFFF) return nullptr;  // an interleaved unit's length has 16 bits
  adding_ = bytes_.size();
  adding_open_ = true;
  bytes_.resize(adding_ + 4 + size);
  uint8_t* unit = bytes_.data() + adding_;
  unit[0] = '$';
  unit[1] = channel;
  unit[2] = static_cast<uint8_t>(size >> 8);
  unit[3] = static_cast<uint8_t>(size & 0xFF);
  return unit + 4;
}

void InterleavedQueue::end_add(Packet kind) {
  if (!adding_open_) return;
  adding_open_ = false;
  const size_t before = adding_ - head_;
  const uint8_t* packet = bytes_.data() + adding_ + 4;
  const size_t size = bytes_.size() - adding_ - 4;
  // Sound and reports follow the pictures: none before the first, none
  // while the client is behind.
  const bool keep = kind == Packet::kOther ? gate_.pushed() > 0 && before <= limit_
                                           : take_picture(packet, size, before);
  if (keep) {
    ends_.push_back(bytes_.size());
  } else {
    bytes_.resize(adding_);
  }
}

bool InterleavedQueue::take_picture(const uint8_t* packet, size_t size, size_t before) {
  size_t payload_size = 0;
  const uint8_t* payload = rtp_payload(packet, size, &payload_size);
  if (payload == nullptr) return false;
  const bool marker = (packet[1] & 0x80) != 0;
  if (!in_frame_) {
    if (!synced_ && !starts_frame(mjpeg_, payload, payload_size)) {
      // Joined in the middle of a frame: its end tells where the next begins.
      synced_ = marker;
      return false;
    }
    synced_ = true;
    const bool key = mjpeg_ || mp4v_starts_key_frame(payload, payload_size);
    taking_ = gate_.decide(key, before, limit_) == FeedGate::Action::kPush;
    in_frame_ = true;
  }
  if (marker) in_frame_ = false;
  return taking_;
}

void InterleavedQueue::consumed(size_t n) {
  if (n > pending()) n = pending();
  if (n == 0) return;
  head_ += n;
  at_boundary_ = false;
  while (!ends_.empty() && ends_.front() <= head_) {
    at_boundary_ = ends_.front() == head_;
    ends_.pop_front();
  }
  if (head_ == bytes_.size()) {
    clear();
  } else if (head_ >= kCompactAt && head_ * 2 >= bytes_.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    for (size_t& e : ends_) e -= head_;
    head_ = 0;
  }
}

size_t InterleavedQueue::rest_of_unit() const {
  return at_boundary_ || ends_.empty() ? 0 : ends_.front() - head_;
}

void InterleavedQueue::clear() {
  bytes_.clear();
  ends_.clear();
  head_ = 0;
  at_boundary_ = true;
  adding_open_ = false;  // a unit begun goes with the rest
}

}  // namespace dv::rtsp
