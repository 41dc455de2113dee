/*
 * Reads and writes the WAV images the codec tool works with, and runs blocks of IMA ADPCM back
 * through the library decoder. wav_parse walks the RIFF chunks of an image held in memory and
 * records where the 16-bit PCM samples start and how many frames there are. wav_sample then reads
 * single samples at offsets from that record, with no bounds checks of its own. wav_build_mono
 * writes a 44-byte header before mono samples, and adpcm_decode carries the predictor and step
 * index in an AdpcmDecoder between calls, so a stream decodes block by block.
 */
#include "tools/dvcodec/audio_file.h"

#include <cstring>

#include "lib/audio/adpcm_decode.h"
#include "lib/platform/le.h"

namespace dv::codec {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// A data chunk whose length is this value is read as running to the end of the file.
constexpr uint32_t kToTheEnd = 0xFFFFFFFFu;

bool tag_is(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

int wav_parse(const uint8_t* data, size_t size, WavInfo* info, std::string* err) {
  if (size < 12 || !tag_is(data, "RIFF") || !tag_is(data + 8, "WAVE")) {
    *err = "not a RIFF/WAVE file";
    return -1;
  }
  WavInfo w;
  bool have_fmt = false;
  size_t pos = 12;
  // Each pass reads an 8-byte header (tag, little-endian length) at pos, checks the body fits in
  // the file, then steps past body and pad byte.
  while (pos < size) {
    if (size - pos < 8) {
      *err = "truncated chunk header at byte " + std::to_string(pos);
      return -1;
    }
    const uint8_t* chunk = data + pos;
    uint32_t len = get_u32le(chunk + 4);
    const size_t body = pos + 8;
    const size_t avail = size - body;
    const bool is_data = tag_is(chunk, "data");
    // Example: 12 bytes after the header give len 12; the clamp keeps the length within 32 bits
    // when more than 4 GiB follow.
    if (is_data && len == kToTheEnd)
      len = static_cast<uint32_t>(avail > 0xFFFFFFFEu ? 0xFFFFFFFEu : avail);
    if (len > avail) {
      *err = "truncated: the '" + std::string(reinterpret_cast<const char*>(chunk), 4) +
             "' chunk claims " + std::to_string(len) + " bytes, the file holds " +
             std::to_string(avail);
      return -1;
    }
    if (tag_is(chunk, "fmt ")) {
      if (len < 16) {
        *err = "fmt chunk too short";
        return -1;
      }
      const uint8_t* f = data + body;
      uint16_t format = get_u16le(f);
      const uint16_t channels = get_u16le(f + 2);
      const uint32_t rate = get_u32le(f + 4);
      const uint16_t align = get_u16le(f + 12);
      const uint16_t bits = get_u16le(f + 14);
      if (format == kFormatExtensible) {
        if (len < 40) {
          *err = "fmt chunk of WAVE_FORMAT_EXTENSIBLE too short";
          return -1;
        }
        // The sub-format code sits 24 bytes into the body and replaces the format tag in the check
        // below.
        format = get_u16le(f + 24);  // first bytes of the sub-format GUID
      }
      if (format != kFormatPcm) {
        *err = "not uncompressed PCM (format " + std::to_string(format) + ")";
        return -1;
      }
      if (bits != 16) {
        *err = "not a 16-bit WAV (" + std::to_string(bits) + " bits per sample)";
        return -1;
      }
      // align must be channels*2: stereo 16-bit has 4 bytes per frame, so an align of 2 or 8 is
      // refused.
      if (channels == 0 || align != channels * 2u || rate == 0) {
        *err = "inconsistent fmt chunk (" + std::to_string(channels) + " channels, " +
               std::to_string(rate) + " Hz, " + std::to_string(align) + " bytes per frame)";
        return -1;
      }
      w.channels = channels;
      w.rate = rate;
      have_fmt = true;
    } else if (is_data) {
      if (!have_fmt) {
        *err = "data chunk before the fmt chunk";
        return -1;
      }
      const size_t frame = static_cast<size_t>(w.channels) * 2;
      // Example: a stereo frame is 4 bytes, so a 10-byte data chunk leaves 2 over and is refused.
      if (len % frame != 0) {
        *err = "truncated: the data chunk ends inside a sample frame";
        return -1;
      }
      w.frames = len / frame;
      // The walk stops at the first data chunk; chunks after it are never examined, and info is
      // written only on success.
      w.data_offset = body;
      *info = w;
      return 0;
    }
    // Chunks are padded to an even length.
    pos = body + len + (len & 1u);
  }
  *err = have_fmt ? "no data chunk" : "no fmt chunk";
  return -1;
}

int16_t wav_sample(const uint8_t* data, const WavInfo& info, size_t frame, int channel) {
  // Samples interleave by frame: in stereo, frame 1 channel 1 sits (1*2+1)*2 = 6 bytes into the
  // data. The caller keeps frame below frames and channel below channels.
  const size_t at = info.data_offset + (frame * static_cast<size_t>(info.channels) + channel) * 2;
  return get_i16le(data + at);
}

std::vector<uint8_t> wav_build_mono(const std::vector<int16_t>& samples, uint32_t rate) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out(44 + static_cast<size_t>(data_bytes));
  uint8_t* p = out.data();
  std::memcpy(p, "RIFF", 4);
  // The RIFF size counts everything after its first 8 bytes: 5 samples give 10 data bytes, 46 here
  // and a 54-byte file.
  put_u32le(p + 4, 36 + data_bytes);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_u32le(p + 16, 16);
  put_u16le(p + 20, kFormatPcm);
  put_u16le(p + 22, 1);         // channels
  put_u32le(p + 24, rate);      // samples per second
  put_u32le(p + 28, rate * 2);  // bytes per second
  put_u16le(p + 32, 2);         // bytes per frame
  put_u16le(p + 34, 16);        // bits per sample
  std::memcpy(p + 36, "data", 4);
  put_u32le(p + 40, data_bytes);
  for (size_t i = 0; i < samples.size(); ++i) put_i16le(p + 44 + 2 * i, samples[i]);
  return out;
}

void adpcm_decode(AdpcmDecoder* d, const uint8_t* block, size_t bytes, std::vector<int16_t>* out) {
  // Each input byte holds two 4-bit codes, so out grows by 2*bytes. An empty block, or one whose
  // sample count would not fit in an int, leaves out and d unchanged.
  if (bytes == 0 || bytes > static_cast<size_t>(INT32_MAX / 2)) return;
  ADPCMState state{static_cast<int16_t>(d->predictor), static_cast<uint8_t>(d->index)};
  const size_t at = out->size();
  out->resize(at + 2 * bytes);
  ADPCMDecodeBlock(out->data() + at, block, static_cast<int>(bytes), &state);
  d->predictor = state.predictor;
  d->index = state.index;
}

}  // namespace dv::codec
