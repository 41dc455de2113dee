// Resampling a ZARN3 picture of the driver to the snapshot's size by picking
// the nearest pixel (target x takes source x * source width / target width,
// lines likewise), luma and chroma alike, without leaving the source.
#pragma once

#include <cstdint>
#include <vector>

namespace snapbot {

// The coded size of a requested one: each side rounded up to a multiple of
// 16, at least 16.
int coded_side(int requested);

// Scales src (ZARN3, sw x sh) into *dst (ZARN3, dw x dh; both sides
// multiples of 16). Returns 0, or -1 for a missing source or a size the
// layout cannot hold.
int scale_zarn3(const uint8_t* src, int sw, int sh, int dw, int dh, std::vector<uint8_t>* dst);

}  // namespace snapbot
