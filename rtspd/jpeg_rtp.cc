#include "rtspd/jpeg_rtp.h"

#include <cstring>

namespace dv::rtsp {

namespace {

// The standard tables (T.81 Tables K.3 to K.6): code-length counts for
// lengths 1..16 and the symbols in code order.
constexpr uint8_t kDcLumaCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChromaCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumaCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChromaCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Biggest picture side RTP JPEG can describe (eight times 255).
constexpr int kMaxSide = 2040;
// Bits the decoder looks up in one step; longer codes take the slow path.
constexpr int kFastBits = 9;

// A Huffman table as a picture declares it, ready to decode.
struct DecodeTable {
  bool defined = false;
  uint8_t counts[16] = {};
  uint8_t values[256] = {};
  uint8_t fast_len[1 << kFastBits] = {};  // 0: longer code (or none)
  uint8_t fast_sym[1 << kFastBits] = {};
  int32_t maxcode[17] = {};    // by length; -1 when no code has that length
  int32_t valoffset[17] = {};  // index into values minus the first code of that length
};

// Builds the canonical codes; false when the counts overrun the code space.
bool build_decode(DecodeTable* t) {
  std::memset(t->fast_len, 0, sizeof t->fast_len);
  int32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    const int n = t->counts[len - 1];
    t->valoffset[len] = k - code;
    for (int i = 0; i < n; ++i, ++k, ++code) {
      // The all-ones code of a length is not a code (T.81 C.2).
      if (code >= (1 << len) - 1) return false;
      if (len <= kFastBits) {
        const int shift = kFastBits - len;
        const int first = code << shift;
        for (int j = 0; j < (1 << shift); ++j) {
          t->fast_len[first + j] = static_cast<uint8_t>(len);
          t->fast_sym[first + j] = t->values[k];
        }
      }
    }
    t->maxcode[len] = n > 0 ? code - 1 : -1;
    code <<= 1;
  }
  t->defined = true;
  return true;
}

// A standard table, ready to code: code and length per symbol.
struct EncodeTable {
  uint16_t code[256] = {};
  uint8_t len[256] = {};
};

EncodeTable make_encode(const uint8_t counts[16], const uint8_t* values) {
  EncodeTable e;
  int code = 0, k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
      e.code[values[k]] = static_cast<uint16_t>(code);
      e.len[values[k]] = static_cast<uint8_t>(len);
    }
    code <<= 1;
  }
  return e;
}

struct StandardTables {
  EncodeTable dc[2], ac[2];  // [0] luminance, [1] chrominance
  StandardTables() {
    dc[0] = make_encode(kDcLumaCounts, kDcValues);
    dc[1] = make_encode(kDcChromaCounts, kDcValues);
    ac[0] = make_encode(kAcLumaCounts, kAcLumaValues);
    ac[1] = make_encode(kAcChromaCounts, kAcChromaValues);
  }
};

const StandardTables& standard_tables() {
  static const StandardTables tables;
  return tables;
}

// Reads entropy-coded bits: skips the stuffed zero after 0xFF, stops at a
// marker. Past the marker or the end it feeds zeros and counts them, so a
// block that needs them is known to be cut.
class BitReader {
 public:
  BitReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  // True when the bits taken so far were all in the data.
  bool ok() const { return bits_ >= padded_; }

  int decode(const DecodeTable& t) {
    fill();
    const uint32_t peek = static_cast<uint32_t>(acc_ >> (64 - kFastBits));
    const int fl = t.fast_len[peek];
    if (fl != 0) {
      take(fl);
      return t.fast_sym[peek];
    }
    for (int len = kFastBits + 1; len <= 16; ++len) {
      const int32_t code = static_cast<int32_t>(acc_ >> (64 - len));
      if (code <= t.maxcode[len]) {
        take(len);
        const int index = t.valoffset[len] + code;
        return (index >= 0 && index < 256) ? t.values[index] : -1;
      }
    }
    return -1;
  }

  // s (1..16) raw bits, extended to the signed value they code.
  int receive_extend(int s) {
    fill();
    const int v = static_cast<int>(acc_ >> (64 - s));
    take(s);
    return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
  }

  // At a restart interval: the rest of the byte is padding, then RSTn.
  bool restart(int n) {
    // Drop what is buffered: only the padding of the last byte may be in
    // it, as the reader stops at every marker.
    if (bits_ - padded_ >= 8) return false;
    while (p_ < end_ && *p_ == 0xFF && p_ + 1 < end_ && p_[1] == 0xFF) ++p_;  // fill bytes
    if (p_ + 1 >= end_ || p_[0] != 0xFF || p_[1] != 0xD0 + (n & 7)) return false;
    p_ += 2;
    acc_ = 0;
    bits_ = padded_ = 0;
    at_marker_ = false;
    return true;
  }

  // After the last block: the next marker must end the picture.
  bool at_end_of_image() {
    if (bits_ - padded_ >= 8) return false;
    while (p_ < end_ && !at_marker_) {
      if (*p_ == 0xFF && p_ + 1 < end_ && p_[1] == 0x00) {
        p_ += 2;
      } else if (*p_ == 0xFF) {
        break;
      } else {
        ++p_;
      }
    }
    while (p_ + 1 < end_ && p_[0] == 0xFF && p_[1] == 0xFF) ++p_;
    return p_ + 1 < end_ && p_[0] == 0xFF && p_[1] == 0xD9;
  }

 private:
  void fill() {
    while (bits_ <= 56) {
      uint64_t byte = 0;
      bool real = false;
      if (!at_marker_ && p_ < end_) {
        if (*p_ != 0xFF) {
          byte = *p_++;
          real = true;
        } else if (p_ + 1 < end_ && p_[1] == 0x00) {
          byte = 0xFF;
          p_ += 2;
          real = true;
        } else {
          at_marker_ = true;  // p_ stays on the marker
        }
      }
      if (!real) padded_ += 8;
      acc_ |= byte << (56 - bits_);
      bits_ += 8;
    }
  }

  void take(int n) {
    acc_ <<= n;
    bits_ -= n;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t acc_ = 0;
  int bits_ = 0;
  int padded_ = 0;  // zero bits at the tail of acc_ that are not data
  bool at_marker_ = false;
};

// Writes entropy-coded bits with 0xFF stuffing into a growing vector.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}

  // Room for one block of the worst kind before it is coded.
  void reserve_block() {
    if (out_->capacity() - out_->size() < 512) out_->reserve(out_->capacity() * 2 + 4096);
  }

  void put(uint32_t code, int len) {
    acc_ = (acc_ << len) | (code & ((1u << len) - 1));
    bits_ += len;
    while (bits_ >= 8) {
      const uint8_t byte = static_cast<uint8_t>(acc_ >> (bits_ - 8));
      out_->push_back(byte);
      if (byte == 0xFF) out_->push_back(0x00);
      bits_ -= 8;
    }
  }

  // Pads the last byte with one-bits.
  void flush() {
    if (bits_ > 0) put(0x7F, 8 - bits_);
  }

 private:
  std::vector<uint8_t>* out_;
  uint64_t acc_ = 0;
  int bits_ = 0;
};

int magnitude_bits(int v) {
  unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
  int n = 0;
  while (a != 0) {
    ++n;
    a >>= 1;
  }
  return n;
}

struct Component {
  int id = 0;
  int h = 0, v = 0;
  int tq = 0;
  int td = 0, ta = 0;  // Huffman tables of the scan
};

struct Parsed {
  bool have_sof = false;
  int width = 0, height = 0;
  Component comp[3];
  bool qt_defined[4] = {};
  uint8_t qt[4][64] = {};
  DecodeTable dc[4], ac[4];
  int restart_interval = 0;
  size_t scan_start = 0;  // first byte of the entropy data
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

JpegRecode fail(const char** why, const char* reason, JpegRecode r = JpegRecode::kBroken) {
  if (why != nullptr) *why = reason;
  return r;
}

// The markers up to the scan. On success p->scan_start is set.
JpegRecode parse_headers(const uint8_t* d, size_t size, Parsed* p, const char** why) {
  if (size < 4 || d[0] != 0xFF || d[1] != 0xD8) return fail(why, "no start of image");
  size_t i = 2;
  for (;;) {
    if (i + 2 > size) return fail(why, "cut before the scan");
    if (d[i] != 0xFF) return fail(why, "bytes between markers");
    const uint8_t marker = d[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      return fail(why, "unexpected marker before the scan");
    }
    if (i + 4 > size) return fail(why, "cut before the scan");
    const size_t len = be16(d + i + 2);
    if (len < 2 || i + 2 + len > size) return fail(why, "segment longer than the picture");
    const uint8_t* s = d + i + 4;
    const size_t n = len - 2;
    switch (marker) {
      case 0xDB: {  // DQT
        size_t k = 0;
        while (k < n) {
          const int pq = s[k] >> 4, tq = s[k] & 15;
          if (pq != 0) return fail(why, "16-bit quantisation table", JpegRecode::kUnsupported);
          if (tq > 3) return fail(why, "bad quantisation table id");
          if (k + 65 > n) return fail(why, "cut quantisation table");
          std::memcpy(p->qt[tq], s + k + 1, 64);
          p->qt_defined[tq] = true;
          k += 65;
        }
        break;
      }
      case 0xC4: {  // DHT
        size_t k = 0;
        while (k < n) {
          const int tc = s[k] >> 4, th = s[k] & 15;
          if (tc > 1 || th > 3) return fail(why, "bad Huffman table id");
          if (k + 17 > n) return fail(why, "cut Huffman table");
          DecodeTable& t = tc == 0 ? p->dc[th] : p->ac[th];
          size_t count = 0;
          for (int b = 0; b < 16; ++b) {
            t.counts[b] = s[k + 1 + b];
            count += t.counts[b];
          }
          if (count > 256 || k + 17 + count > n) return fail(why, "cut Huffman table");
          std::memcpy(t.values, s + k + 17, count);
          if (!build_decode(&t)) return fail(why, "bad Huffman table");
          k += 17 + count;
        }
        break;
      }
      case 0xC0: {  // SOF0: baseline
        if (p->have_sof) return fail(why, "two frame headers");
        if (n < 6) return fail(why, "cut frame header");
        if (s[0] != 8) return fail(why, "not 8-bit samples", JpegRecode::kUnsupported);
        p->height = be16(s + 1);
        p->width = be16(s + 3);
        if (s[5] != 3) return fail(why, "not three components", JpegRecode::kUnsupported);
        if (n != 6 + 3 * 3) return fail(why, "bad frame header length");
        for (int c = 0; c < 3; ++c) {
          Component& comp = p->comp[c];
          comp.id = s[6 + 3 * c];
          comp.h = s[7 + 3 * c] >> 4;
          comp.v = s[7 + 3 * c] & 15;
          comp.tq = s[8 + 3 * c];
          if (comp.tq > 3) return fail(why, "bad quantisation table id");
        }
        p->have_sof = true;
        break;
      }
      case 0xDD:  // DRI
        if (n != 2) return fail(why, "bad restart interval length");
        p->restart_interval = be16(s);
        break;
      case 0xDA: {  // SOS
        if (!p->have_sof) return fail(why, "scan before the frame header");
        if (n < 1 || s[0] != 3 || n != 1 + 2 * 3 + 3) {
          return fail(why, "not one interleaved scan", JpegRecode::kUnsupported);
        }
        for (int c = 0; c < 3; ++c) {
          if (s[1 + 2 * c] != p->comp[c].id) return fail(why, "scan components out of order");
          p->comp[c].td = s[2 + 2 * c] >> 4;
          p->comp[c].ta = s[2 + 2 * c] & 15;
          if (p->comp[c].td > 3 || p->comp[c].ta > 3) return fail(why, "bad Huffman table id");
        }
        if (s[7] != 0 || s[8] != 63 || s[9] != 0) {
          return fail(why, "not a sequential scan", JpegRecode::kUnsupported);
        }
        p->scan_start = i + 2 + len;
        return JpegRecode::kOk;
      }
      default:
        if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
          return fail(why, "not a baseline JPEG", JpegRecode::kUnsupported);
        }
        break;  // APPn, COM and the like carry nothing a player needs
    }
    i += 2 + len;
  }
}

void put16(std::vector<uint8_t>* o, unsigned v) {
  o->push_back(static_cast<uint8_t>(v >> 8));
  o->push_back(static_cast<uint8_t>(v));
}

void put_table(std::vector<uint8_t>* o, int class_id, const uint8_t counts[16],
               const uint8_t* values) {
  o->push_back(static_cast<uint8_t>(class_id));
  int total = 0;
  for (int b = 0; b < 16; ++b) {
    o->push_back(counts[b]);
    total += counts[b];
  }
  o->insert(o->end(), values, values + total);
}

void write_headers(const Parsed& p, std::vector<uint8_t>* o) {
  o->push_back(0xFF), o->push_back(0xD8);
  int tables = 0;
  for (bool d : p.qt_defined) tables += d ? 1 : 0;
  o->push_back(0xFF), o->push_back(0xDB);
  put16(o, 2 + 65 * tables);
  for (int t = 0; t < 4; ++t) {
    if (!p.qt_defined[t]) continue;
    o->push_back(static_cast<uint8_t>(t));
    o->insert(o->end(), p.qt[t], p.qt[t] + 64);
  }
  o->push_back(0xFF), o->push_back(0xC0);
  put16(o, 17);
  o->push_back(8);
  put16(o, static_cast<unsigned>(p.height));
  put16(o, static_cast<unsigned>(p.width));
  o->push_back(3);
  for (const Component& c : p.comp) {
    o->push_back(static_cast<uint8_t>(c.id));
    o->push_back(static_cast<uint8_t>(c.h << 4 | c.v));
    o->push_back(static_cast<uint8_t>(c.tq));
  }
  o->push_back(0xFF), o->push_back(0xC4);
  put16(o, 2 + 4 * 17 + 12 + 12 + 162 + 162);
  put_table(o, 0x00, kDcLumaCounts, kDcValues);
  put_table(o, 0x10, kAcLumaCounts, kAcLumaValues);
  put_table(o, 0x01, kDcChromaCounts, kDcValues);
  put_table(o, 0x11, kAcChromaCounts, kAcChromaValues);
  o->push_back(0xFF), o->push_back(0xDA);
  put16(o, 12);
  o->push_back(3);
  for (int c = 0; c < 3; ++c) {
    o->push_back(static_cast<uint8_t>(p.comp[c].id));
    o->push_back(c == 0 ? 0x00 : 0x11);
  }
  o->push_back(0), o->push_back(63), o->push_back(0);
}

// The headers and the checks of the layout that both the re-coder and the
// layout check make.
JpegRecode check_layout(const uint8_t* data, size_t size, Parsed* parsed, RtpJpegPicture* picture,
                        const char** why) {
  if (why != nullptr) *why = "";
  if (data == nullptr) return fail(why, "no picture");
  Parsed& p = *parsed;
  JpegRecode r = parse_headers(data, size, &p, why);
  if (r != JpegRecode::kOk) return r;
  const Component& y = p.comp[0];
  picture->width = p.width;
  picture->height = p.height;
  picture->h_sampling = y.h;
  picture->v_sampling = y.v;
  if (p.width <= 0 || p.height <= 0) return fail(why, "empty picture");
  if (p.width > kMaxSide || p.height > kMaxSide) {
    return fail(why, "larger than RTP JPEG can describe", JpegRecode::kUnsupported);
  }
  const bool chroma_single =
      p.comp[1].h == 1 && p.comp[1].v == 1 && p.comp[2].h == 1 && p.comp[2].v == 1;
  if (!chroma_single || y.h != 2 || (y.v != 1 && y.v != 2)) {
    return fail(why, "sampling other than 4:2:2 or 4:2:0", JpegRecode::kUnsupported);
  }
  if (p.comp[1].tq != p.comp[2].tq) {
    return fail(why, "chrominance with two quantisation tables", JpegRecode::kUnsupported);
  }
  picture->rtp_type = y.v == 2 ? 1 : 0;
  for (const Component& c : p.comp) {
    if (!p.qt_defined[c.tq]) return fail(why, "missing quantisation table");
    if (!p.dc[c.td].defined || !p.ac[c.ta].defined) return fail(why, "missing Huffman table");
  }
  return JpegRecode::kOk;
}

}  // namespace

JpegRecode jpeg_rtp_layout(const uint8_t* data, size_t size, RtpJpegPicture* picture,
                           const char** why) {
  Parsed p;
  return check_layout(data, size, &p, picture, why);
}

JpegRecode jpeg_recode_standard(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                                RtpJpegPicture* picture, const char** why) {
  out->clear();
  Parsed p;
  JpegRecode r = check_layout(data, size, &p, picture, why);
  if (r != JpegRecode::kOk) return r;
  const Component& y = p.comp[0];

  const StandardTables& std_tables = standard_tables();
  const int mcu_cols = (p.width + 8 * y.h - 1) / (8 * y.h);
  const int mcu_rows = (p.height + 8 * y.v - 1) / (8 * y.v);
  const long mcus = static_cast<long>(mcu_cols) * mcu_rows;
  const int blocks_per_mcu = y.h * y.v + 2;

  out->reserve(size + size / 4 + 1024);
  write_headers(p, out);
  BitReader in(data + p.scan_start, data + size);
  BitWriter bits(out);
  int in_pred[3] = {}, out_pred[3] = {};
  int next_restart = 0;
  for (long m = 0; m < mcus; ++m) {
    if (p.restart_interval != 0 && m != 0 && m % p.restart_interval == 0) {
      if (!in.ok() || !in.restart(next_restart++)) return fail(why, "bad restart marker");
      in_pred[0] = in_pred[1] = in_pred[2] = 0;
    }
    for (int b = 0; b < blocks_per_mcu; ++b) {
      const int c = b < y.h * y.v ? 0 : b - y.h * y.v + 1;
      const DecodeTable& dct = p.dc[p.comp[c].td];
      const DecodeTable& act = p.ac[p.comp[c].ta];
      const int k = c == 0 ? 0 : 1;
      const EncodeTable& dce = std_tables.dc[k];
      const EncodeTable& ace = std_tables.ac[k];
      bits.reserve_block();

      // DC: absolute value through the picture's predictor, coded again
      // against ours (restart intervals are gone, so the differences may
      // change; they must still fit the baseline's categories).
      const int s = in.decode(dct);
      if (s < 0 || s > 11) return fail(why, "bad DC code");
      const int diff = s == 0 ? 0 : in.receive_extend(s);
      in_pred[c] += diff;
      const int out_diff = in_pred[c] - out_pred[c];
      out_pred[c] = in_pred[c];
      const int os = magnitude_bits(out_diff);
      if (os > 11) return fail(why, "DC out of range");
      bits.put(dce.code[os], dce.len[os]);
      if (os != 0) bits.put(static_cast<uint32_t>(out_diff < 0 ? out_diff - 1 : out_diff), os);

      // AC: the same run/size symbols, in the standard codes.
      int run = 0;
      bool last_coded = false;  // a coefficient at the last position needs no end code
      for (int pos = 1; pos < 64;) {
        const int rs = in.decode(act);
        if (rs < 0) return fail(why, "bad AC code");
        const int r_run = rs >> 4, size_bits = rs & 15;
        if (size_bits == 0) {
          if (r_run != 15) break;  // end of block
          pos += 16;
          run += 16;
          if (pos > 64) return fail(why, "coefficients past the block");
          continue;
        }
        if (size_bits > 10) return fail(why, "bad AC code");
        pos += r_run;
        run += r_run;
        if (pos > 63) return fail(why, "coefficients past the block");
        const int value = in.receive_extend(size_bits);
        while (run > 15) {
          bits.put(ace.code[0xF0], ace.len[0xF0]);
          run -= 16;
        }
        const int sym = run << 4 | size_bits;
        if (ace.len[sym] == 0) return fail(why, "bad AC code");
        bits.put(ace.code[sym], ace.len[sym]);
        bits.put(static_cast<uint32_t>(value < 0 ? value - 1 : value), size_bits);
        run = 0;
        last_coded = pos == 63;
        ++pos;
      }
      // Zeros up to the end (whatever runs the picture wrote for them) are
      // one end-of-block code.
      if (!last_coded) bits.put(ace.code[0x00], ace.len[0x00]);
      if (!in.ok()) return fail(why, "cut scan");
    }
  }
  if (!in.at_end_of_image()) return fail(why, "no end of image after the scan");
  bits.flush();
  out->push_back(0xFF), out->push_back(0xD9);
  return JpegRecode::kOk;
}

}  // namespace dv::rtsp
