// Pictures for the re-coder's tests: the recorder's own coder on a synthetic
// scene, and where a marker segment starts.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/jcodec/jcodec.h"
#include "lib/jcodec/jcodec_test_util.h"

namespace dv::rtsp {

inline std::vector<uint8_t> test_jpeg(int w, int h, jtest::Scene scene) {
  const std::vector<uint8_t> zarn3 = jtest::make_zarn3(w, h, scene);
  std::vector<uint8_t> out(jcodec_max_size(w, h));
  const int n = jcodec_encode_zarn3(zarn3.data(), w, h, out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Offset of the first 0xFF <marker> before the scan data, or 0.
inline size_t find_marker(const std::vector<uint8_t>& jpeg, uint8_t marker) {
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    if (jpeg[i + 1] == marker) return i;
    if (jpeg[i + 1] == 0xDA) break;
    i += 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return 0;
}

}  // namespace dv::rtsp
