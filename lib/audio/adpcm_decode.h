// IMA ADPCM block decoder: the inverse of the block coder (lib/audio/adpcm.h)
// for players of the audio streams (rtspd sends them as 16-bit PCM).
//
// A decoder keeps one ADPCMState per stream, starts it with ADPCMInit at
// every new group of pictures as the coder does, and feeds it the blocks in
// order. The decoded samples are the coder's own reconstruction: after every
// block the decoder's state equals the coder's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/audio/adpcm.h"

#ifdef __cplusplus
extern "C" {
#endif

// Decodes a block of `bytes` bytes (two samples per byte, the earlier one in
// the high nibble) into dest, which must hold 2 x bytes samples, continuing
// from *state and storing the state after the last sample. Returns the
// samples written (2 x bytes), or 0 for bad arguments (null pointers,
// bytes < 1).
int ADPCMDecodeBlock(int16_t* dest, const uint8_t* src, int bytes, ADPCMState* state);

// The sample count of a block when it is a quiet block (exactly 2 bytes: the
// count, 16-bit native order), else -1.
int ADPCMQuietCount(const uint8_t* block, int bytes);

#ifdef __cplusplus
}  // extern "C"
#endif
