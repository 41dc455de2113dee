/* IMA ADPCM audio in the layout of AVI and WAV files (format tag 0x11):
 * blocks of a fixed size (the block align), each starting with one 4-byte
 * header per channel (the block's first sample as a 16-bit predictor, the
 * step index, a zero byte), then 4-bit codes, the earlier sample in the low
 * nibble; with two channels the codes come in alternating runs of 4 bytes
 * (8 samples) per channel. Every block decodes on its own.
 *
 * The coder carries its step index from block to block and starts each
 * block at the exact sample, so coding samples that came from another IMA
 * ADPCM decoder (the archive's blocks) gives back the same codes wherever
 * the two states agree. Usable from C. */
#ifndef DV_LIB_AVI_AVI_IMA_ADPCM_H_
#define DV_LIB_AVI_AVI_IMA_ADPCM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AVI_IMA_FORMAT_TAG 0x11
#define AVI_IMA_WAVE_FORMAT_SIZE 20
#define AVI_IMA_MAX_CHANNELS 2

/* Samples per channel in one block: (block_align - 4 x channels) x 8 /
 * (4 x channels) + 1. 0 when block_align does not fit the channels (it must
 * be a multiple of 4 x channels, above the headers). */
uint32_t avi_ima_samples_per_block(uint32_t channels, uint32_t block_align);

/* WAVEFORMATEX for "strf": tag 0x11, channels, rate, bytes per second
 * (block_align x rate / samples per block, rounded up), block_align, 4 bits
 * per sample, 2 extra bytes holding the samples per block. Returns 20, or 0
 * for a bad channel count or block align. */
size_t avi_ima_wave_format(uint32_t channels, uint32_t sample_rate, uint32_t block_align,
                           uint8_t out[AVI_IMA_WAVE_FORMAT_SIZE]);

/* The same as WAVEFORMATEXTENSIBLE (tag 0xFFFE, 22 extra bytes: 4 valid
 * bits per sample, the channel mask, the sub-format GUID of tag 0x11), which
 * names the speaker layout (mono: front centre; stereo: front left and
 * right) so that players need not guess it. The samples per block follow
 * from the block align. Returns 40, or 0 as above. */
#define AVI_IMA_WAVE_FORMAT_EXTENSIBLE_SIZE 40
size_t avi_ima_wave_format_extensible(uint32_t channels, uint32_t sample_rate, uint32_t block_align,
                                      uint8_t out[AVI_IMA_WAVE_FORMAT_EXTENSIBLE_SIZE]);

typedef struct AviImaCoder {
  uint32_t channels;
  uint32_t block_align;
  uint32_t samples_per_block;
  uint8_t index[AVI_IMA_MAX_CHANNELS];
} AviImaCoder;

/* 0, or -1 for a bad channel count or block align. */
int avi_ima_init(AviImaCoder* c, uint32_t channels, uint32_t block_align);

/* Codes one block: samples_per_block samples per channel, interleaved, into
 * block_align bytes at out. */
void avi_ima_encode_block(AviImaCoder* c, const int16_t* samples, uint8_t* out);

/* Decodes one block (block_align bytes) into samples_per_block interleaved
 * samples per channel; for tests and for checking files. Returns 0, or -1
 * for a bad channel count or block align. */
int avi_ima_decode_block(uint32_t channels, uint32_t block_align, const uint8_t* in,
                         int16_t* samples);

#ifdef __cplusplus
}
#endif

#endif /* DV_LIB_AVI_AVI_IMA_ADPCM_H_ */
