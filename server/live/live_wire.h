// The units of the live byte stream: group header, chunk word and the time
// word of a video frame. The same units as in an archive's data file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dv::live {

constexpr uint32_t kGroupMagic = 0xB5B5B505;
constexpr size_t kGroupHeaderSize = 13;
constexpr uint32_t kMaxChunk = 0xFFFF;

constexpr uint32_t kChunkLast = 1u << 22;
constexpr uint32_t kChunkFirst = 1u << 23;
constexpr uint8_t kLevelAlarmBit = 0x20;

// Writes the 13-byte group header.
void put_group_header(uint8_t* out, uint32_t gop_time, uint32_t byte_counter);

// The chunk word: payload length, level (bit 5 already the alarm state),
// flags and stream number.
inline uint32_t chunk_word(uint32_t length, uint8_t level, bool first, bool last, int stream) {
  return (length & 0xFFFF) | (static_cast<uint32_t>(level & 0x3F) << 16) | (last ? kChunkLast : 0) |
         (first ? kChunkFirst : 0) | (static_cast<uint32_t>(stream & 0xFF) << 24);
}

// The word after a video frame's first chunk word.
inline uint32_t video_time_word(uint16_t time_code, int32_t frame_no) {
  return time_code | (static_cast<uint32_t>(frame_no & 0xFF) << 16);
}

// Which channel alarm a stream shows: 0..3 for camera streams 0..3 and their
// text streams 128..131, -1 (the any-alarm value) for every other stream.
inline int alarm_channel(int stream) {
  if (stream >= 0 && stream <= 3) return stream;
  if (stream >= 128 && stream <= 131) return stream - 128;
  return -1;
}

}  // namespace dv::live
