// What the export needs to know about the recorded streams: values from a
// stream's parameter text (" -width=704 -height=288 -rate=11025"), the
// picture size written in the coded pictures themselves, and the decoding
// of the archive's audio blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/audio/adpcm.h"

namespace dvexport {

// The integer value of "-key=value" in a parameter text; false when absent
// or not a whole number.
bool param_int(const std::string& params, const std::string& key, long* value);

// Picture size from an MPEG-4 video object layer header inside data (an
// intra picture repeats it). false when there is none or it is damaged.
bool mpeg4_picture_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height);
// The video object layer header of pictures recorded by earlier versions
// states the camera's nominal whole frames per second as its time resolution
// (6 for a camera that really runs at 6.25); newer ones state 25 ticks a
// second and 4 ticks a picture, and are left alone. Readers take the rate of a stream from the
// larger of that and the file's rate, so a nominal rate just below the true
// one makes them place two pictures on one tick. Every layer header in data
// gets the largest resolution that its time increment field still holds
// (6 -> 8, 25 -> 32): no other bit moves, the pictures decode the same.
// Returns the headers changed.
int mpeg4_widen_time_resolution(uint8_t* data, size_t size);

// Picture size from a JPEG's frame header.
bool jpeg_picture_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height);

// The archive's audio blocks: IMA ADPCM with the earlier sample in the high
// nibble and no header; each stream's decoder starts afresh (predictor 0,
// step index 0) at the first block of every group, as the coder did, and a
// block of exactly 2 bytes is a count of silent samples that leaves the
// state alone.
class ArchiveAudioDecoder {
 public:
  void reset() { ADPCMInit(&state_); }
  void decode(const uint8_t* block, size_t size, std::vector<int16_t>* out);

 private:
  ADPCMState state_{};
};

}  // namespace dvexport
