#include "lib/audio/adpcm_decode.h"

#include <cstring>

namespace {

// The coder's reconstruction of one code: the same steps, clamps and index
// changes, so that both sides stay in step.
inline int16_t decode_sample(unsigned code, int* predictor, int* index) {
  const int step = StepSizeTable[*index];
  int vpdiff = step >> 3;
  if (code & 4) vpdiff += step;
  if (code & 2) vpdiff += step >> 1;
  if (code & 1) vpdiff += step >> 2;
  int p = (code & 8) ? *predictor - vpdiff : *predictor + vpdiff;
  if (p > 32767) p = 32767;
  if (p < -32767) p = -32767;
  *predictor = p;
  int i = *index + IndexTable[code];
  if (i < 0) i = 0;
  if (i > 88) i = 88;
  *index = i;
  return static_cast<int16_t>(p);
}

}  // namespace

extern "C" int ADPCMDecodeBlock(int16_t* dest, const uint8_t* src, int bytes, ADPCMState* state) {
  if (!dest || !src || !state || bytes < 1) return 0;
  int predictor = state->predictor;
  int index = state->index > 88 ? 88 : state->index;
  for (int i = 0; i < bytes; ++i) {
    dest[2 * i] = decode_sample(src[i] >> 4, &predictor, &index);
    dest[2 * i + 1] = decode_sample(src[i] & 15u, &predictor, &index);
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
