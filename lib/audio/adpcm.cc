/*
 * Encodes 16-bit PCM as IMA ADPCM nibbles. encode_sample quantizes each sample's distance from the
 * running predictor against the current step size, then passes the code to dv::adpcm::reconstruct,
 * the step the decoder also uses, so the coder's predictor and index follow exactly what a decoder
 * will rebuild. ADPCMEncodeBlock walks one channel with a stride, packs the samples in pairs, and
 * stores the final state for the next block.
 */
#include "lib/audio/adpcm.h"

#include <cstring>

#include "lib/audio/adpcm_step.h"

const int16_t StepSizeTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int8_t IndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

void ADPCMInit(ADPCMState* state) {
  if (!state) return;
  state->predictor = 0;
  state->index = 0;
}

namespace {

// Codes one sample; updates predictor and index.
inline unsigned encode_sample(int sample, int* predictor, int* index) {
  // The index is already clamped to 0..88 by the caller, so the lookup stays inside the table.
  const int step = StepSizeTable[*index];
  int diff = sample - *predictor;
  unsigned code = 0;
  // Example at step 7 with diff 10: 10 >= 7 sets 4 and leaves 3; 3 >= 3 sets 2 and leaves 0; 0 < 1
  // leaves bit 1 clear, giving code 6.
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  if (diff >= step) {
    code |= 4;
    diff -= step;
  }
  if (diff >= (step >> 1)) {
    code |= 2;
    diff -= step >> 1;
  }
  if (diff >= (step >> 2)) code |= 1;
  dv::adpcm::reconstruct(code, predictor, index);
  return code;
}

}  // namespace

int ADPCMEncodeBlock(uint8_t* dest, const int16_t* first, ADPCMState* state, int count, int step) {
  if (!dest || !first || !state || count < 2 || step < 1) return 0;
  int predictor = state->predictor;
  // An out-of-range stored index is taken as the last table entry.
  int index = state->index > 88 ? 88 : state->index;
  const int pairs = count / 2;
  const size_t stride = static_cast<size_t>(step);
  for (int i = 0; i < pairs; ++i) {
    // Pair i starts at word 2*i*stride. With step 2, pair 1 reads words 4 and 6, which are the
    // left samples of interleaved stereo.
    const size_t at = 2 * static_cast<size_t>(i) * stride;
    const unsigned hi = encode_sample(first[at], &predictor, &index);
    const unsigned lo = encode_sample(first[at + stride], &predictor, &index);
    dest[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  state->predictor = static_cast<int16_t>(predictor);
  state->index = static_cast<uint8_t>(index);
  return pairs;
}

int ADPCMQuietBlock(uint8_t* dest, int count) {
  // The count is clamped into 16 bits, so 70000 is stored as 65535 and -5 as 0.
  const uint16_t n = static_cast<uint16_t>(count < 0 ? 0 : count > 65535 ? 65535 : count);
  std::memcpy(dest, &n, 2);
  return 2;
}
