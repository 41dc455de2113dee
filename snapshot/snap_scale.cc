/*
 * Resizes a ZARN3 picture by nearest-neighbour sampling. Every luma and chroma position, in source
 * and destination alike, goes through luma_at and chroma_at, so the interleaved layout holds at
 * both sizes. pick maps a destination coordinate to floor(target * src / dst). Output sides must
 * be multiples of 16, and coded_side gives such a side by rounding a requested side up.
 */
#include "snapshot/snap_scale.h"

#include <cstddef>

#include "lib/devices/zarn3.h"

namespace snapbot {
namespace {

// Offsets inside a ZARN3 picture of width w (see lib/devices/zarn3.h).
size_t luma_at(int w, int x, int y) {
  const size_t rec = static_cast<size_t>(y / 2) * 3 * w;
  // Two rows share a 3w-byte record: an even row's luma fills the first 8 bytes of each 16-byte
  // group, and the odd row follows at 2w. For example, x = 10 on an even row is at rec + 16 + 2.
  if (y % 2 == 0) return rec + static_cast<size_t>(x / 8) * 16 + x % 8;
  return rec + 2 * static_cast<size_t>(w) + x;
}

// Chroma sample (cx, cy) at half resolution; cr selects Cr over Cb.
size_t chroma_at(int w, int cx, int cy, bool cr) {
  // Cb and Cr take bytes 8 to 11 and 12 to 15 of each 16-byte group, after the 8 luma bytes.
  return static_cast<size_t>(cy) * 3 * w + static_cast<size_t>(cx / 4) * 16 + (cr ? 12 : 8) +
         cx % 4;
}

int pick(int target, int src_side, int dst_side) {
  // Widening to int64_t keeps target * src_side from overflowing: 5 * 704 / 352 = 10.
  return static_cast<int>(static_cast<int64_t>(target) * src_side / dst_side);
}

}  // namespace

int coded_side(int requested) {
  if (requested < 16) return 16;
  // 20 rounds up to 32 and 32 stays 32; any side below 16 gives 16.
  return (requested + 15) / 16 * 16;
}

int scale_zarn3(const uint8_t* src, int sw, int sh, int dw, int dh, std::vector<uint8_t>* dst) {
  if (src == nullptr || dst == nullptr || !dv::zarn3_size_ok(sw, sh) ||
      !dv::zarn3_size_ok(dw, dh) || dw % 16 != 0 || dh % 16 != 0) {
    return -1;
  }
  dst->assign(dv::yuv420_size(dw, dh), 0);
  uint8_t* out = dst->data();
  for (int y = 0; y < dh; ++y) {
    const int sy = pick(y, sh, dh);
    for (int x = 0; x < dw; ++x) out[luma_at(dw, x, y)] = src[luma_at(sw, pick(x, sw, dw), sy)];
  }
  for (int cy = 0; cy < dh / 2; ++cy) {
    // Chroma row cy covers luma rows 2cy and 2cy+1; the source chroma row taken is the one holding
    // the luma row picked for 2cy.
    const int scy = pick(2 * cy, sh, dh) / 2;
    for (int cx = 0; cx < dw / 2; ++cx) {
      const int scx = pick(2 * cx, sw, dw) / 2;
      out[chroma_at(dw, cx, cy, false)] = src[chroma_at(sw, scx, scy, false)];
      out[chroma_at(dw, cx, cy, true)] = src[chroma_at(sw, scx, scy, true)];
    }
  }
  return 0;
}

}  // namespace snapbot
