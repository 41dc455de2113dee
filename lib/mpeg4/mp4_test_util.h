// Test helpers: a bit reader and a reference parser of the encoder's syntax
// elements, written from the standard's tables (independent of the encoder's
// event tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/mpeg4/mp4_tables.h"

namespace dv::mp4::test {

// Reads bits most significant first. pos counts bits and size counts bytes. Bits past the end read
// as 0 and get() still advances, so callers that care must check at_end().
struct BitReader {
  const uint8_t* data;
  size_t size;     // bytes
  size_t pos = 0;  // bits
  BitReader(const uint8_t* d, size_t n) : data(d), size(n) {}
  bool at_end() const { return pos >= size * 8; }
  // For example, data {0xA0} at pos 0 with peek(3) reads the bits 1, 0, 1 and returns 5. n must
  // stay at 32 or below to fit the result.
  uint32_t peek(int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      size_t p = pos + static_cast<size_t>(i);
      int bit = p < size * 8 ? (data[p / 8] >> (7 - p % 8)) & 1 : 0;
      v = (v << 1) | static_cast<uint32_t>(bit);
    }
    return v;
  }
  uint32_t get(int n) {
    uint32_t v = peek(n);
    pos += static_cast<size_t>(n);
    return v;
  }
  // Moves pos only when the next length bits equal the code.
  bool match(const Vlc& v) {
    if (peek(v.length) != v.code) return false;
    pos += v.length;
    return true;
  }
};

struct Event {
  int last, run, level;
  bool operator==(const Event& o) const {
    return last == o.last && run == o.run && level == o.level;
  }
};

// Largest |level| listed for (last, run), or 0 when there is no row. Escape type 1 adds it to the
// level it decodes.
inline int table_lmax(const TcoefCode* rows, int last, int run) {
  int m = 0;
  for (int i = 0; i < 102; ++i)
    if (rows[i].last == last && rows[i].run == run && rows[i].level > m) m = rows[i].level;
  return m;
}

// Largest run listed for (last, level), or -1 when there is no row. Escape type 2 adds this value
// plus 1 to the decoded run.
inline int table_rmax(const TcoefCode* rows, int last, int level) {
  int m = -1;
  for (int i = 0; i < 102; ++i)
    if (rows[i].last == last && rows[i].level == level && rows[i].run > m) m = rows[i].run;
  return m;
}

// One table code (no sign), or false.
inline bool read_table_code(BitReader* br, const TcoefCode* rows, int* last, int* run, int* level) {
  // Scans the rows in table order and takes the first whose code matches the next bits. Because a
  // variable-length code is prefix-free, at most one row can match.
  for (int i = 0; i < 102; ++i) {
    if (br->peek(rows[i].length) == rows[i].code) {
      br->pos += rows[i].length;
      *last = rows[i].last;
      *run = rows[i].run;
      *level = rows[i].level;
      return true;
    }
  }
  return false;
}

// One transform coefficient event with the escape forms; false on a code
// that is not in the table.
inline bool read_event(BitReader* br, const TcoefCode* rows, Event* e) {
  int last, run, level;
  // The seven escape bits are 0000011.
  if (br->peek(kTcoefEscapeLength) == kTcoefEscape) {
    br->pos += kTcoefEscapeLength;
    // After the escape, a 0 bit selects type 1. A 1 then 0 selects type 2, and 1 then 1 selects
    // type 3. In type 1, table row (0, 0, 3) with an LMAX of L yields level 3 + L.
    if (br->get(1) == 0) {  // type 1: level offset
      if (!read_table_code(br, rows, &last, &run, &level)) return false;
      level += table_lmax(rows, last, run);
    } else if (br->get(1) == 0) {  // type 2: run offset
      if (!read_table_code(br, rows, &last, &run, &level)) return false;
      run += table_rmax(rows, last, level) + 1;
    } else {  // type 3: fixed length
      // Type 3 carries last (1 bit), run (6 bits), a marker, a 12-bit two's-complement level and a
      // marker. It has no separate sign bit, so it returns here. For example, 4095 becomes -1 and
      // 2048 becomes -2048.
      last = static_cast<int>(br->get(1));
      run = static_cast<int>(br->get(6));
      if (br->get(1) != 1) return false;
      int v = static_cast<int>(br->get(12));
      if (br->get(1) != 1) return false;
      e->last = last;
      e->run = run;
      e->level = v >= 2048 ? v - 4096 : v;
      return true;
    }
  } else if (!read_table_code(br, rows, &last, &run, &level)) {
    return false;
  }
  // Table codes and escape types 1 and 2 end in a sign bit; 1 means negative.
  int sign = static_cast<int>(br->get(1));
  e->last = last;
  e->run = run;
  e->level = sign ? -level : level;
  return true;
}

// Intra DC differential.
inline bool read_intra_dc(BitReader* br, bool luma, int* diff) {
  // Finds the size code, then reads size bits. A set top bit means the value is positive as read;
  // otherwise the value is v - 2^size + 1. With size 3, 101 gives 5 and 010 gives -5. Sizes above
  // 8 are followed by a marker bit.
  const Vlc* t = luma ? kDcSizeLuma : kDcSizeChroma;
  int size = -1;
  for (int s = 0; s < 13; ++s)
    if (br->peek(t[s].length) == t[s].code) {
      br->pos += t[s].length;
      size = s;
      break;
    }
  if (size < 0) return false;
  if (size == 0) {
    *diff = 0;
    return true;
  }
  int v = static_cast<int>(br->get(size));
  *diff = (v >> (size - 1)) ? v : v - (1 << size) + 1;
  if (size > 8 && br->get(1) != 1) return false;
  return true;
}

// The fields of the stream headers the encoder writes.
struct VolFields {
  uint32_t vo_start = 0, vol_start = 0;
  int random_accessible = -1, type_indication = -1, is_identifier = -1, aspect = -1;
  int par_width = -1, par_height = -1, control = -1, chroma = -1, low_delay = -1, vbv = -1;
  int shape = -1, resolution = -1, fixed_rate = -1, fixed_increment = -1, increment_bits = -1;
  int width = -1, height = -1, interlaced = -1, obmc_disable = -1, sprite = -1, not_8_bit = -1;
  int quant_type = -1, complexity_disable = -1, resync_disable = -1, partitioned = -1;
  int scalability = -1;
  bool markers_ok = true;
};

// Smallest bit count (at least 1) with 2^bits ≥ resolution: 25 and 30 give 5, 6 gives 3, and 1
// gives 1.
inline int increment_bits_for(int resolution) {
  int bits = 1;
  while ((1 << bits) < resolution) ++bits;
  return bits;
}

// Expects the VO start code followed directly by the VOL start code, then reads the fields in
// order. Fields behind a flag that is 0 stay -1, and each marker bit must be 1 or markers_ok
// becomes false. The increment width comes from the resolution before the fixed increment is read.
inline VolFields read_vol(BitReader* br) {
  VolFields v;
  auto marker = [&]() { v.markers_ok = v.markers_ok && br->get(1) == 1; };
  v.vo_start = br->get(32);
  v.vol_start = br->get(32);
  v.random_accessible = static_cast<int>(br->get(1));
  v.type_indication = static_cast<int>(br->get(8));
  v.is_identifier = static_cast<int>(br->get(1));
  v.aspect = static_cast<int>(br->get(4));
  if (v.aspect == 15) {
    v.par_width = static_cast<int>(br->get(8));
    v.par_height = static_cast<int>(br->get(8));
  }
  v.control = static_cast<int>(br->get(1));
  if (v.control) {
    v.chroma = static_cast<int>(br->get(2));
    v.low_delay = static_cast<int>(br->get(1));
    v.vbv = static_cast<int>(br->get(1));
  }
  v.shape = static_cast<int>(br->get(2));
  marker();
  v.resolution = static_cast<int>(br->get(16));
  marker();
  v.increment_bits = increment_bits_for(v.resolution);
  v.fixed_rate = static_cast<int>(br->get(1));
  if (v.fixed_rate) v.fixed_increment = static_cast<int>(br->get(v.increment_bits));
  marker();
  v.width = static_cast<int>(br->get(13));
  marker();
  v.height = static_cast<int>(br->get(13));
  marker();
  v.interlaced = static_cast<int>(br->get(1));
  v.obmc_disable = static_cast<int>(br->get(1));
  v.sprite = static_cast<int>(br->get(1));
  v.not_8_bit = static_cast<int>(br->get(1));
  v.quant_type = static_cast<int>(br->get(1));
  v.complexity_disable = static_cast<int>(br->get(1));
  v.resync_disable = static_cast<int>(br->get(1));
  v.partitioned = static_cast<int>(br->get(1));
  v.scalability = static_cast<int>(br->get(1));
  return v;
}

// MPEG-4 stuffing: a 0 bit, then 1 bits to the byte boundary.
inline bool read_stuffing(BitReader* br) {
  // At bit 13 it reads a 0 and then ones at bits 14 and 15. At an already aligned bit 16 it reads
  // a whole byte: a 0 followed by seven ones.
  if (br->get(1) != 0) return false;
  while (br->pos % 8)
    if (br->get(1) != 1) return false;
  return true;
}

struct VopFields {
  uint32_t start = 0;
  int coding_type = -1, modulo = -1, increment = -1, coded = -1, rounding = -1, dc_thr = -1;
  int quant = -1, fcode = -1;
  bool markers_ok = true;
};

// Reads the modulo time base as ones ended by a 0, then marker, increment, marker and the coded
// flag. A VOP that is not coded leaves the rest at -1. Rounding and fcode exist only for
// coding_type 1. increment_bits comes from read_vol.
inline VopFields read_vop(BitReader* br, int increment_bits) {
  VopFields v;
  v.start = br->get(32);
  v.coding_type = static_cast<int>(br->get(2));
  v.modulo = 0;
  while (br->get(1) == 1) ++v.modulo;
  v.markers_ok = br->get(1) == 1;
  v.increment = static_cast<int>(br->get(increment_bits));
  v.markers_ok = v.markers_ok && br->get(1) == 1;
  v.coded = static_cast<int>(br->get(1));
  if (!v.coded) return v;
  if (v.coding_type == 1) v.rounding = static_cast<int>(br->get(1));
  v.dc_thr = static_cast<int>(br->get(3));
  v.quant = static_cast<int>(br->get(5));
  if (v.coding_type == 1) v.fcode = static_cast<int>(br->get(3));
  return v;
}

}  // namespace dv::mp4::test
