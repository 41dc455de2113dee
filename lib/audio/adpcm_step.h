// One IMA-ADPCM code applied to the predictor and the step index: the coder
// and the decoder share it, so the decoder's reconstruction is the coder's
// by construction.
#ifndef DEEPVAULT_LIB_AUDIO_ADPCM_STEP_H_
#define DEEPVAULT_LIB_AUDIO_ADPCM_STEP_H_

#include "lib/audio/adpcm.h"

namespace dv::adpcm {

// Applies code (4 bits) to *predictor and *index and returns the new sample.
inline int reconstruct(unsigned code, int* predictor, int* index) {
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
  return p;
}

}  // namespace dv::adpcm

#endif  // DEEPVAULT_LIB_AUDIO_ADPCM_STEP_H_
