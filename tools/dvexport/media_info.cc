/*
 * Reads just enough of the recorded streams for the export: integer values from a parameter text,
 * picture sizes from MPEG-4 video object layer headers or JPEG frame headers, and samples decoded
 * from the archive's audio blocks. The MPEG-4 code walks a layer header field by field with the
 * Bits reader. It records the bit offset of the time resolution so that
 * mpeg4_widen_time_resolution can rewrite those 16 bits in place. ArchiveAudioDecoder carries the
 * ADPCM state from block to block, and reset restarts it.
 */
#include "tools/dvexport/media_info.h"

#include <cerrno>
#include <cstdlib>

#include "lib/audio/adpcm_decode.h"
#include "lib/platform/le.h"

namespace dvexport {
namespace {

// MSB-first bit reader over a byte range; reads past the end fail.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t pos() const { return pos_; }
  // Appends `count` bits to *v, most significant first; for example, byte 0xA0 read with get(3)
  // gives 0b101 = 5. When the data runs out it returns false, and *v keeps the bits read so far.
  bool get(int count, uint32_t* v) {
    *v = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= 8 * n_) return false;
      *v = (*v << 1) | ((p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
      ++pos_;
    }
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Bits of vop_time_increment for a time resolution: those that hold
// resolution - 1, at least one.
int time_increment_bits(uint32_t resolution) {
  // Counts up until 2^bits reaches the resolution, capped at 16: 25 gives 5 bits (32), 6 gives 3
  // bits (8), and 1 gives 1 bit.
  int bits = 1;
  while (bits < 16 && (1u << bits) < resolution) ++bits;
  return bits;
}

}  // namespace

bool param_int(const std::string& params, const std::string& key, long* value) {
  const std::string tag = "-" + key + "=";
  size_t at = 0;
  while ((at = params.find(tag, at)) != std::string::npos) {
    // A whole word: at the start or after a blank.
    if (at == 0 || params[at - 1] == ' ') break;
    at += tag.size();
  }
  if (at == std::string::npos) return false;
  const char* s = params.c_str() + at + tag.size();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // The number must end at the end of the text or at a blank: "-width=704 -h" passes, and
  // "-width=70a" fails.
  if (errno != 0 || end == s || (*end != '\0' && *end != ' ')) return false;
  *value = v;
  return true;
}

namespace {

struct Vol {
  size_t resolution_bit = 0;  // bit offset of vop_time_increment_resolution in the data
  uint32_t resolution = 0;
  uint32_t increment = 0;  // fixed_vop_time_increment; 0 without a fixed rate
  uint32_t width = 0, height = 0;
};

// The next video object layer header at or after `from`.
bool find_vol(const uint8_t* data, size_t size, size_t from, size_t* start, Vol* vol) {
  // Looks for the start code 00 00 01 2x. The first such code found decides the result: if its
  // header does not parse, the function returns false without trying later ones.
  for (size_t i = from; i + 4 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || (data[i + 3] & 0xF0) != 0x20)
      continue;
    *start = i;
    Bits b(data + i + 4, size - i - 4);
    uint32_t v = 0, verid = 1, shape = 0;
    bool ok = b.get(1, &v) && b.get(8, &v) && b.get(1, &v);  // random access, type, id flag
    if (ok && v) ok = b.get(4, &verid) && b.get(3, &v);
    uint32_t aspect = 0;
    ok = ok && b.get(4, &aspect);
    // An aspect code of 15 is followed by an explicit ratio, read here as 16 bits.
    if (ok && aspect == 15) ok = b.get(16, &v);
    ok = ok && b.get(1, &v);  // vol_control_parameters
    if (ok && v) {
      uint32_t vbv = 0;
      ok = b.get(3, &v) && b.get(1, &vbv);
      if (ok && vbv) ok = b.get(32, &v) && b.get(32, &v) && b.get(15, &v);
    }
    ok = ok && b.get(2, &shape);
    // Shape 3 carries 4 more bits when the version id is not 1.
    if (ok && shape == 3 && verid != 1) ok = b.get(4, &v);
    ok = ok && b.get(1, &v);
    // This is an absolute bit offset in data: the bits consumed after the 4 start-code bytes,
    // counted past the marker bit.
    vol->resolution_bit = 8 * (i + 4) + b.pos();
    uint32_t fixed = 0;
    ok = ok && b.get(16, &vol->resolution) && b.get(1, &v) && b.get(1, &fixed);
    // Only rectangular shape (0) places width and height where this code reads them. A resolution
    // of 0 is rejected before it is used to size the increment field.
    if (!ok || shape != 0 || vol->resolution == 0) return false;
    if (fixed) ok = b.get(time_increment_bits(vol->resolution), &vol->increment);
    uint32_t m1 = 0, m2 = 0, m3 = 0;
    ok = ok && b.get(1, &m1) && b.get(13, &vol->width) && b.get(1, &m2) &&
         b.get(13, &vol->height) && b.get(1, &m3);
    // All three marker bits must be 1, and neither size may be 0.
    return ok && m1 && m2 && m3 && vol->width != 0 && vol->height != 0;
  }
  return false;
}

}  // namespace

bool mpeg4_picture_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
  Vol vol;
  size_t start = 0;
  if (!find_vol(data, size, 0, &start, &vol)) return false;
  *width = vol.width;
  *height = vol.height;
  return true;
}

int mpeg4_widen_time_resolution(uint8_t* data, size_t size) {
  int changed = 0;
  Vol vol;
  size_t start = 0;
  // After each header, the search resumes 4 bytes past its start, so every layer header in data is
  // visited.
  for (size_t from = 0; find_vol(data, size, from, &start, &vol); from = start + 4) {
    const int bits = time_increment_bits(vol.resolution);
    // A layer with an increment above one states its true rate already.
    if (vol.increment > 1) continue;
    // Headers are skipped when the resolution is already a power of two or cannot grow. 16 has 4
    // bits and equals 1<<4, so it stays; 6 becomes 8, and 25 becomes 32.
    if (vol.resolution < 2 || bits >= 16 || vol.resolution == (1u << bits)) continue;
    const uint32_t wide = 1u << bits;
    // Writes the 16-bit value most significant bit first, starting at resolution_bit, setting or
    // clearing one bit per step. For 8 that is 0000000000001000. Neighbouring bits are untouched.
    for (int k = 0; k < 16; ++k) {
      const size_t bit = vol.resolution_bit + static_cast<size_t>(k);
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit & 7));
      if ((wide >> (15 - k)) & 1u)
        data[bit >> 3] |= mask;
      else
        data[bit >> 3] &= static_cast<uint8_t>(~mask);
    }
    ++changed;
  }
  return changed;
}

bool jpeg_picture_size(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
  // The data must begin with the start-of-image marker FF D8.
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t at = 2;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return false;
    const uint8_t marker = data[at + 1];
    // Each FF fill byte is skipped on its own.
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // The big-endian length counts its own two bytes, so the next marker lies at at + 2 + len.
    const size_t len = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
    if (len < 2 || at + 2 + len > size) return false;
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // At at+4 sits the precision, then the height and the width. A length of at least 7, with
      // the segment inside size, keeps index at+8 in range.
      if (len < 7) return false;
      *height = (static_cast<uint32_t>(data[at + 5]) << 8) | data[at + 6];
      *width = (static_cast<uint32_t>(data[at + 7]) << 8) | data[at + 8];
      return *width != 0 && *height != 0;
    }
    if (marker == 0xDA) return false;  // scan data before any frame header
    at += 2 + len;
  }
  return false;
}

void ArchiveAudioDecoder::decode(const uint8_t* block, size_t size, std::vector<int16_t>* out) {
  // This bound keeps the int cast and the 2 * size output growth in range.
  if (size == 0 || size > static_cast<size_t>(INT32_MAX / 2)) return;
  const int bytes = static_cast<int>(size);
  // A count of 0 or more means the block is silence: that many zero samples are appended and the
  // ADPCM state is left as it was.
  const int quiet = ADPCMQuietCount(block, bytes);
  if (quiet >= 0) {
    out->insert(out->end(), static_cast<size_t>(quiet), int16_t{0});
    return;
  }
  const size_t at = out->size();
  // Each byte holds two samples, so a 100-byte block adds 200.
  out->resize(at + 2 * size);
  ADPCMDecodeBlock(out->data() + at, block, bytes, &state_);
}

}  // namespace dvexport
