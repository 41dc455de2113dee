/*
 * Codes and decodes IMA ADPCM blocks in the AVI/WAV layout and builds the matching format headers.
 * encode_sample picks each 4-bit code by successive approximation and then runs apply, the same
 * step decode_block runs, so the coder's predictor and index follow exactly what a decoder
 * rebuilds. avi_ima_init checks channels and block align through avi_ima_samples_per_block and
 * zeroes the coder before any avi_ima_encode_block. Between calls the coder keeps only each
 * channel's step index; the predictor restarts from each block's first sample. Both format
 * builders derive their sizes from avi_ima_samples_per_block, and the extensible form starts from
 * the plain one.
 */
#include "lib/avi/avi_ima_adpcm.h"

#include <cstring>

#include "lib/audio/adpcm.h"
#include "lib/platform/le.h"

namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Running state of one channel inside a block.
struct Channel {
  int predictor;
  int index;
};

// The reconstruction every IMA decoder makes from a code.
void apply(Channel* ch, int code) {
  // The index must already be within 0..88; both callers clamp it there.
  const int step = StepSizeTable[ch->index];
  int diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  // Clamped to the full 16-bit range, so the decoder's cast to int16_t keeps the value.
  ch->predictor = clamp((code & 8) ? ch->predictor - diff : ch->predictor + diff, -32768, 32767);
  ch->index = clamp(ch->index + IndexTable[code], 0, 88);
}

// Example from predictor 0, index 0 (step 7) and sample 100: 100 >= 7 sets bit 4 and leaves 93, 93
// >= 3 sets bit 2, and 90 >= 1 sets bit 1, giving code 7.
int encode_sample(Channel* ch, int sample) {
  int diff = sample - ch->predictor;
  int code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  int step = StepSizeTable[ch->index];
  if (diff >= step) {
    code |= 4;
    diff -= step;
  }
  step >>= 1;
  if (diff >= step) {
    code |= 2;
    diff -= step;
  }
  step >>= 1;
  if (diff >= step) code |= 1;
  // State moves by the reconstructed value rather than the input, so the next difference is taken
  // against what a decoder holds.
  apply(ch, code);
  return code;
}

}  // namespace

extern "C" {

uint32_t avi_ima_samples_per_block(uint32_t channels, uint32_t block_align) {
  if (channels < 1 || channels > AVI_IMA_MAX_CHANNELS) return 0;
  // 4 bytes per channel: the size of one channel header and of one run of 8 codes.
  const uint32_t unit = 4 * channels;
  if (block_align <= unit || block_align % unit != 0 || block_align > 0x8000) return 0;
  // Example: mono with block align 256 gives 252 x 8 / 4 + 1 = 505; stereo with 512 also gives
  // 505.
  return (block_align - unit) * 8 / unit + 1;
}

size_t avi_ima_wave_format(uint32_t channels, uint32_t sample_rate, uint32_t block_align,
                           uint8_t out[AVI_IMA_WAVE_FORMAT_SIZE]) {
  const uint32_t spb = avi_ima_samples_per_block(channels, block_align);
  if (spb == 0 || sample_rate == 0) return 0;
  // 64-bit product with rounding up: 256 x 11025 / 505 is 5588.9, written as 5589.
  const uint64_t bytes_per_sec = (static_cast<uint64_t>(block_align) * sample_rate + spb - 1) / spb;
  std::memset(out, 0, AVI_IMA_WAVE_FORMAT_SIZE);
  dv::put_u16le(out, AVI_IMA_FORMAT_TAG);
  dv::put_u16le(out + 2, static_cast<uint16_t>(channels));
  dv::put_u32le(out + 4, sample_rate);
  dv::put_u32le(out + 8, static_cast<uint32_t>(bytes_per_sec));
  dv::put_u16le(out + 12, static_cast<uint16_t>(block_align));
  dv::put_u16le(out + 14, 4);
  dv::put_u16le(out + 16, 2);
  // A block align of at most 0x8000 keeps this at most 65529, so the cast keeps the value.
  dv::put_u16le(out + 18, static_cast<uint16_t>(spb));
  return AVI_IMA_WAVE_FORMAT_SIZE;
}

size_t avi_ima_wave_format_extensible(uint32_t channels, uint32_t sample_rate, uint32_t block_align,
                                      uint8_t out[AVI_IMA_WAVE_FORMAT_EXTENSIBLE_SIZE]) {
  uint8_t plain[AVI_IMA_WAVE_FORMAT_SIZE];
  if (avi_ima_wave_format(channels, sample_rate, block_align, plain) == 0) return 0;
  std::memset(out, 0, AVI_IMA_WAVE_FORMAT_EXTENSIBLE_SIZE);
  // Copies the fields up to bits per sample; the samples-per-block field has no place in the
  // extensible form.
  std::memcpy(out, plain, 16);
  dv::put_u16le(out, 0xFFFE);
  dv::put_u16le(out + 16, 22);
  dv::put_u16le(out + 18, 4);                      // valid bits per sample
  dv::put_u32le(out + 20, channels == 1 ? 4 : 3);  // front centre / front left + right
  // Sub-format: the tag in the base GUID 0000xxxx-0000-0010-8000-00AA00389B71.
  static const uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // The format tag fills the first 4 bytes of the sub-format GUID.
  dv::put_u32le(out + 24, AVI_IMA_FORMAT_TAG);
  std::memcpy(out + 28, kGuidTail, 12);
  return AVI_IMA_WAVE_FORMAT_EXTENSIBLE_SIZE;
}

int avi_ima_init(AviImaCoder* c, uint32_t channels, uint32_t block_align) {
  const uint32_t spb = avi_ima_samples_per_block(channels, block_align);
  if (c == nullptr || spb == 0) return -1;
  // Zeroing gives every channel index 0 for the first block.
  std::memset(c, 0, sizeof(*c));
  c->channels = channels;
  c->block_align = block_align;
  c->samples_per_block = spb;
  return 0;
}

void avi_ima_encode_block(AviImaCoder* c, const int16_t* samples, uint8_t* out) {
  const uint32_t nch = c->channels;
  Channel ch[AVI_IMA_MAX_CHANNELS];
  for (uint32_t k = 0; k < nch; ++k) {
    // The header stores the exact first sample, so the decoder starts each block from the same
    // predictor as the coder.
    ch[k].predictor = samples[k];
    ch[k].index = c->index[k];
    dv::put_i16le(out + 4 * k, samples[k]);
    out[4 * k + 2] = c->index[k];
    out[4 * k + 3] = 0;
  }
  uint8_t* p = out + 4 * nch;
  // Runs of 8 samples (4 bytes) per channel, channels taking turns.
  for (uint32_t s = 1; s < c->samples_per_block; s += 8) {
    for (uint32_t k = 0; k < nch; ++k) {
      for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t a = s + 2 * j;
        // Sample a of channel k sits at a x nch + k in the interleaved input; the earlier sample
        // goes in the low nibble.
        const int lo = encode_sample(&ch[k], samples[a * nch + k]);
        const int hi = encode_sample(&ch[k], samples[(a + 1) * nch + k]);
        *p++ = static_cast<uint8_t>(lo | (hi << 4));
      }
    }
  }
  // Only the index carries over; the next block's header restarts the predictor.
  for (uint32_t k = 0; k < nch; ++k) c->index[k] = static_cast<uint8_t>(ch[k].index);
}

int avi_ima_decode_block(uint32_t channels, uint32_t block_align, const uint8_t* in,
                         int16_t* samples) {
  const uint32_t spb = avi_ima_samples_per_block(channels, block_align);
  if (spb == 0) return -1;
  Channel ch[AVI_IMA_MAX_CHANNELS];
  for (uint32_t k = 0; k < channels; ++k) {
    ch[k].predictor = dv::get_i16le(in + 4 * k);
    // A header byte read from a file can exceed 88, so it is clamped before it indexes the step
    // table.
    ch[k].index = clamp(in[4 * k + 2], 0, 88);
    samples[k] = static_cast<int16_t>(ch[k].predictor);
  }
  const uint8_t* p = in + 4 * channels;
  // Walks the runs in the coder's order, channels taking turns every 4 bytes.
  for (uint32_t s = 1; s < spb; s += 8) {
    for (uint32_t k = 0; k < channels; ++k) {
      for (uint32_t j = 0; j < 4; ++j, ++p) {
        const uint32_t a = s + 2 * j;
        apply(&ch[k], *p & 15);
        samples[a * channels + k] = static_cast<int16_t>(ch[k].predictor);
        apply(&ch[k], *p >> 4);
        samples[(a + 1) * channels + k] = static_cast<int16_t>(ch[k].predictor);
      }
    }
  }
  return 0;
}

}  // extern "C"
