// What one TCP client still has to be sent inside its RTSP connection:
// interleaved units ('$', channel, 16-bit length, one RTP or RTCP packet),
// whole or not at all. The camera's pictures go whole frames at a time: a
// client that falls behind (more than the limit waits) loses frames up to the
// next key frame, never part of one, and a client that joins in the middle
// of a frame starts with the next key frame.
//
// One pipeline serves every client of a camera; this queue is what keeps a
// slow client from holding the others back. It knows nothing of sockets: the
// owner writes from data() and reports what went with consumed().
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "rtspd/frame_feed.h"

namespace dv::rtsp {

// True when an MPEG-4 Part 2 frame that begins with these bytes is an intra
// picture: the first picture start code (00 00 01 B6) is followed by coding
// type 0. Configuration headers before it are passed over.
bool mp4v_starts_key_frame(const uint8_t* data, size_t size);

class InterleavedQueue {
 public:
  enum class Packet { kPicture, kOther };  // the camera's RTP, or audio and RTCP
  // mjpeg: every picture is a key frame. limit: bytes that may wait before
  // the client counts as behind.
  InterleavedQueue(bool mjpeg, size_t limit) : mjpeg_(mjpeg), limit_(limit) {}

  // One RTP or RTCP packet for the channel. Pictures: the RTP header is read
  // for the marker (a frame's last packet) and the payload's start; a
  // packet that is no RTP is left out.
  void add(uint8_t channel, Packet kind, const uint8_t* packet, size_t size);
  // The same in two steps, so that a packet is copied once, straight into
  // the queue: begin_add gives room for its `size` bytes (null when no
  // interleaved unit can carry them), the caller fills it, and end_add keeps
  // or drops it as add would.
  uint8_t* begin_add(uint8_t channel, size_t size);
  void end_add(Packet kind);

  const uint8_t* data() const { return bytes_.data() + head_; }
  size_t pending() const { return bytes_.size() - head_; }
  void consumed(size_t n);
  // Bytes left of the unit under way (0: the next byte starts a unit), so
  // that something else may be written between units.
  size_t rest_of_unit() const;
  // Everything still waiting is given up (the client has gone).
  void clear();

  uint64_t frames_sent() const { return gate_.pushed(); }
  uint64_t frames_dropped() const { return gate_.dropped(); }

 private:
  // Whether a picture packet goes to the client, and the frame state after
  // it; `before`: the bytes waiting without it.
  bool take_picture(const uint8_t* packet, size_t size, size_t before);

  bool mjpeg_;
  size_t limit_;
  FeedGate gate_;
  bool synced_ = false;    // a frame's end seen: the next packet starts one
  bool in_frame_ = false;  // between a frame's first packet and its marker
  bool taking_ = false;    // this frame goes to the client
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;          // bytes_[0, head_) already written
  std::deque<size_t> ends_;  // end offsets of the units not yet fully written
  bool at_boundary_ = true;  // head_ is where a unit begins
  size_t adding_ = 0;        // where the unit between begin_add and end_add starts
  bool adding_open_ = false;
};

}  // namespace dv::rtsp
