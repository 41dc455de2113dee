/*
 * Decodes ADPCM blocks by sending each byte's high nibble, then its low nibble, through the same
 * reconstruct step the coder uses, so the decoder's state after a block equals the coder's.
 * ADPCMQuietCount tells a quiet block apart by its length of exactly 2 bytes alone.
 */
#include "lib/audio/adpcm_decode.h"

#include <cstring>

#include "lib/audio/adpcm_step.h"

extern "C" int ADPCMDecodeBlock(int16_t* dest, const uint8_t* src, int bytes, ADPCMState* state) {
  if (!dest || !src || !state || bytes < 1) return 0;
  int predictor = state->predictor;
  int index = state->index > 88 ? 88 : state->index;
  for (int i = 0; i < bytes; ++i) {
    dest[2 * i] = static_cast<int16_t>(dv::adpcm::reconstruct(src[i] >> 4, &predictor, &index));
    dest[2 * i + 1] =
        static_cast<int16_t>(dv::adpcm::reconstruct(src[i] & 15u, &predictor, &index));
  }
  state->predictor = static_cast<int16_t>(predictor);
  state->index = static_cast<uint8_t>(index);
  return 2 * bytes;
}

extern "C" int ADPCMQuietCount(const uint8_t* block, int bytes) {
  if (!block || bytes != 2) return -1;
  uint16_t n;
  std::memcpy(&n, block, 2);
  return n;
}
