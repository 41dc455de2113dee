// Scaling: the coded sizes, nearest-pixel picks for luma and chroma, and a
// 240-line (NTSC) source read within its bounds.
#include "snapshot/snap_scale.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/devices/zarn3.h"

namespace snapbot {
namespace {

TEST(SnapScale, CodedSides) {
  // Each pair is a requested side and its coded side: 300 rounds up to 304 (19 × 16), 1 rises to
  // the minimum 16, and multiples of 16 stay as they are.
  const std::pair<int, int> cases[] = {{1, 16},    {16, 16},   {17, 32},   {20, 32},
                                       {240, 240}, {288, 288}, {300, 304}, {352, 352}};
  for (auto [in, out] : cases) EXPECT_EQ(coded_side(in), out) << in;
}

// A planar picture whose samples tell where they came from.
std::vector<uint8_t> pattern_zarn3(int w, int h) {
  // Y, then U and V at a quarter of Y's size each; z gets the same byte count for the converted
  // ZARN3 copy.
  std::vector<uint8_t> planar(dv::yuv420_size(w, h)), z(planar.size());
  uint8_t* y = planar.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + (w / 2) * (h / 2);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) y[r * w + c] = static_cast<uint8_t>((c / 4 + r) & 0xFF);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      // U records only the chroma column and V only the chroma row, so each plane checks one axis.
      u[r * (w / 2) + c] = static_cast<uint8_t>(c & 0xFF);
      v[r * (w / 2) + c] = static_cast<uint8_t>(r & 0xFF);
    }
  dv::planar_to_zarn3(planar.data(), z.data(), w, h);
  return z;
}

TEST(SnapScale, PicksTheNearestSourcePixel) {
  struct Case {
    int sw, sh, dw, dh;
  };
  // Halving, quartering, 240 lines up to 288, a tiny 32 x 16, and 240 lines kept as they are.
  const Case cases[] = {{704, 288, 352, 288},
                        {704, 288, 176, 144},
                        {704, 240, 352, 288},
                        {704, 288, 32, 16},
                        {704, 240, 352, 240}};
  for (const Case& c : cases) {
    std::vector<uint8_t> src = pattern_zarn3(c.sw, c.sh), dst;
    ASSERT_EQ(scale_zarn3(src.data(), c.sw, c.sh, c.dw, c.dh, &dst), 0);
    std::vector<uint8_t> planar(dst.size());
    ASSERT_EQ(dv::zarn3_to_planar(dst.data(), planar.data(), c.dw, c.dh), 0);
    const uint8_t* y = planar.data();
    const uint8_t* u = y + c.dw * c.dh;
    const uint8_t* v = u + (c.dw / 2) * (c.dh / 2);
    for (int r = 0; r < c.dh; ++r)
      for (int x = 0; x < c.dw; ++x) {
        // For 240 → 288 lines, r = 287 gives sy = 287 × 240 / 288 = 239, which is the last source
        // line.
        int sx = x * c.sw / c.dw, sy = r * c.sh / c.dh;
        ASSERT_EQ(y[r * c.dw + x], (sx / 4 + sy) & 0xFF) << c.dw << "x" << c.dh;
      }
    for (int r = 0; r < c.dh / 2; ++r)
      for (int x = 0; x < c.dw / 2; ++x) {
        // The chroma pick is half the luma pick for the even column 2x: for 704 → 176 and x = 3,
        // this gives 24 / 2 = 12.
        ASSERT_EQ(u[r * (c.dw / 2) + x], ((2 * x * c.sw / c.dw) / 2) & 0xFF);
        ASSERT_EQ(v[r * (c.dw / 2) + x], ((2 * r * c.sh / c.dh) / 2) & 0xFF);
      }
  }
}

TEST(SnapScale, RefusesWhatTheLayoutCannotHold) {
  std::vector<uint8_t> src = pattern_zarn3(704, 288), dst;
  // A null source, a width of 350 (not a multiple of 16), a zero source width and a zero target
  // height are all refused.
  EXPECT_EQ(scale_zarn3(nullptr, 704, 288, 352, 288, &dst), -1);
  EXPECT_EQ(scale_zarn3(src.data(), 704, 288, 350, 288, &dst), -1);
  EXPECT_EQ(scale_zarn3(src.data(), 0, 288, 352, 288, &dst), -1);
  EXPECT_EQ(scale_zarn3(src.data(), 704, 288, 352, 0, &dst), -1);
}

}  // namespace
}  // namespace snapbot
