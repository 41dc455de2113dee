// What rtspd decides per frame, apart from GStreamer: the capture time of a
// frame, the MPEG-4 configuration a player needs before the first picture,
// and which frames a client's queue takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dv::rtsp {

// Capture times of one camera's frames, in milliseconds since 1970, from the
// hub's notices: gop_time is the whole second in which the group began and
// time_code the milliseconds since then, 0 at the group's key frame. Within
// a group the time codes are exact; at a new group the time code restarts,
// so the group's start is the later of "one frame step after the last frame"
// and gop_time itself. The result always advances.
//
// A group's first frame can be lost (the hub dropped us, or the arena
// overran it). The next frame's time code is then smaller than the last one
// seen, which would look like the 16-bit wrap of a group longer than 65.5 s.
// It counts as a wrap only within the same gop_time and when the step over
// the wrap is a plausible frame step; otherwise that frame starts the new
// group. Frames whose payload is lost still pass through stamp_ms, since
// their notices still tell the group bookkeeping.
class FrameClock {
 public:
  int64_t stamp_ms(uint32_t gop_time, uint16_t time_code, bool group_start);

 private:
  bool started_ = false;
  int64_t group_base_ = 0;  // ms at time code 0 of the current group
  int64_t last_ = 0;        // ms of the last frame
  int64_t step_ = 40;       // last frame step within a group
  uint16_t last_code_ = 0;
  uint32_t last_gop_ = 0;
};

// The configuration bytes of an MPEG-4 Part 2 key frame (video object and
// video object layer headers): everything before the first picture start
// code (00 00 01 B6). Empty when the frame does not begin with a start code
// of the configuration (VOS B0, VO 00..1F, VOL 20..2F) or holds no picture.
std::string_view mp4v_config(const uint8_t* data, size_t size);

// True for a Motion-JPEG frame that is one whole JPEG picture (SOI first,
// EOI last).
bool jpeg_whole(const uint8_t* data, size_t size);

// The picture size in a JPEG's start-of-frame header (SOF0..SOF2), walking
// the markers before it with every length checked. False when there is none.
bool jpeg_size(const uint8_t* data, size_t size, int* width, int* height);

// True when the JPEG's Huffman tables are the standard ones of ITU T.81
// Annex K (luminance for table 0, chrominance for table 1): RTP JPEG carries
// no Huffman tables, every receiver rebuilds those, so a picture coded with
// other tables would decode as garbage. Every DHT segment is checked, with
// its lengths; a JPEG without any counts as standard (the default tables).
bool jpeg_standard_huffman(const uint8_t* data, size_t size);

// One client's queue in front of its stream: whole frames only, and after a
// frame had to be dropped nothing until the next key frame, so a slow reader
// never gets a picture that refers to one it did not get.
class FeedGate {
 public:
  enum class Action { kPush, kDrop };
  // queued_bytes: what still waits in the client's queue; limit: what it may
  // hold before the client counts as behind.
  Action decide(bool key_frame, uint64_t queued_bytes, uint64_t limit);
  // Frames were missed upstream (the hub dropped us): wait for a key frame.
  void lose() { waiting_key_ = started_; }
  uint64_t pushed() const { return pushed_; }
  uint64_t dropped() const { return dropped_; }

 private:
  bool started_ = false;  // a new client starts at a key frame
  bool waiting_key_ = false;
  uint64_t pushed_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace dv::rtsp
