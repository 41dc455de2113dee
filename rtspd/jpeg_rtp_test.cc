// The re-coder for RTP JPEG on the recorder's own pictures and on broken
// ones: layout found, standard tables written, every cut or bad picture
// refused without reading past it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/jcodec/jcodec.h"
#include "lib/jcodec/jcodec_test_util.h"
#include "rtspd/frame_feed.h"
#include "rtspd/jpeg_rtp.h"
#include "rtspd/jpeg_rtp_test_util.h"

namespace dv::rtsp {
namespace {

using jtest::Scene;

TEST(JpegRtp, RecorderPicturesGoAsType1WithTheStandardTables) {
  const struct {
    int w, h;
    Scene scene;
  } cases[] = {{704, 288, Scene::kCamera},
               {704, 240, Scene::kNoise},
               {176, 144, Scene::kBars},
               {16, 16, Scene::kGrey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::vector<uint8_t> jpeg = test_jpeg(c.w, c.h, c.scene);
    ASSERT_FALSE(jpeg.empty());
    // The recorder's own pictures are not fit as they are.
    EXPECT_FALSE(jpeg_standard_huffman(jpeg.data(), jpeg.size()));
    std::vector<uint8_t> out;
    RtpJpegPicture pic;
    const char* why = nullptr;
    ASSERT_EQ(JpegRecode::kOk, jpeg_recode_standard(jpeg.data(), jpeg.size(), &out, &pic, &why))
        << why;
    EXPECT_EQ(c.w, pic.width);
    EXPECT_EQ(c.h, pic.height);
    EXPECT_EQ(1, pic.rtp_type);
    // The headers alone tell the same (a camera nobody watches).
    RtpJpegPicture layout;
    ASSERT_EQ(JpegRecode::kOk, jpeg_rtp_layout(jpeg.data(), jpeg.size(), &layout, &why));
    EXPECT_EQ(pic.width, layout.width);
    EXPECT_EQ(pic.height, layout.height);
    EXPECT_EQ(pic.rtp_type, layout.rtp_type);
    EXPECT_TRUE(jpeg_standard_huffman(out.data(), out.size()));
    EXPECT_TRUE(jpeg_whole(out.data(), out.size()));
    // Re-coding a re-coded picture changes nothing.
    std::vector<uint8_t> again;
    ASSERT_EQ(JpegRecode::kOk, jpeg_recode_standard(out.data(), out.size(), &again, &pic, &why));
    EXPECT_EQ(out, again);
  }
}

TEST(JpegRtp, EveryCutPictureIsRefused) {
  const std::vector<uint8_t> jpeg = test_jpeg(32, 16, Scene::kNoise);
  ASSERT_FALSE(jpeg.empty());
  std::vector<uint8_t> out;
  RtpJpegPicture pic;
  const char* why = nullptr;
  for (size_t n = 0; n + 2 < jpeg.size(); ++n) {
    // A buffer of exactly n bytes, so a read past it is caught by the
    // sanitizers.
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(n));
    EXPECT_NE(JpegRecode::kOk, jpeg_recode_standard(cut.data(), cut.size(), &out, &pic, &why)) << n;
    // The headers' check alone may accept a cut scan, but it too stays
    // inside the buffer.
    jpeg_rtp_layout(cut.data(), cut.size(), &pic, &why);
  }
}

TEST(JpegRtp, DamagedPicturesAreRefusedOrRecodedNeverOverrun) {
  const std::vector<uint8_t> jpeg = test_jpeg(48, 32, Scene::kCamera);
  ASSERT_FALSE(jpeg.empty());
  std::vector<uint8_t> out;
  RtpJpegPicture pic;
  const char* why = nullptr;
  uint32_t seed = 7;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bad = jpeg;
    for (int k = 0; k < 1 + round % 4; ++k) {
      seed = seed * 1103515245 + 12345;
      bad[(seed >> 8) % bad.size()] ^= static_cast<uint8_t>(1 + (seed >> 24) % 255);
    }
    const JpegRecode r = jpeg_recode_standard(bad.data(), bad.size(), &out, &pic, &why);
    if (r == JpegRecode::kOk) {
      EXPECT_TRUE(jpeg_standard_huffman(out.data(), out.size()));
    }
  }
}

TEST(JpegRtp, LayoutsRtpJpegCannotCarryAreRefusedAsSuch) {
  const std::vector<uint8_t> jpeg = test_jpeg(32, 32, Scene::kCamera);
  ASSERT_FALSE(jpeg.empty());
  const size_t sof = find_marker(jpeg, 0xC0);
  ASSERT_NE(0u, sof);
  const struct {
    const char* what;
    size_t at;  // offset from the SOF marker
    uint8_t value;
    JpegRecode expect;
  } cases[] = {
      {"4:4:4", 11, 0x11, JpegRecode::kUnsupported},
      {"4:1:1", 11, 0x41, JpegRecode::kUnsupported},
      {"chroma 2x1", 14, 0x21, JpegRecode::kUnsupported},
      {"progressive", 1, 0xC2, JpegRecode::kUnsupported},
      {"12-bit", 4, 12, JpegRecode::kUnsupported},
      {"wider than 2040", 7, 0x08, JpegRecode::kUnsupported},  // 0x0820 = 2080
      {"zero height", 5, 0, JpegRecode::kBroken},
      {"unknown quantisation table", 12, 9, JpegRecode::kBroken},
      {"quantisation table not given", 12, 2, JpegRecode::kBroken},
      {"chrominance with two tables", 15, 0, JpegRecode::kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = jpeg;
    bad[sof + c.at] = c.value;
    if (c.at == 5) bad[sof + 6] = 0;
    std::vector<uint8_t> out;
    RtpJpegPicture pic;
    const char* why = nullptr;
    EXPECT_EQ(c.expect, jpeg_recode_standard(bad.data(), bad.size(), &out, &pic, &why));
    EXPECT_NE(std::string(), why);
    EXPECT_EQ(c.expect, jpeg_rtp_layout(bad.data(), bad.size(), &pic, &why));
  }
}

TEST(JpegRtp, BadHuffmanTablesAreRefused) {
  const std::vector<uint8_t> jpeg = test_jpeg(32, 32, Scene::kCamera);
  const size_t dht = find_marker(jpeg, 0xC4);
  ASSERT_NE(0u, dht);
  const struct {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"all-ones code", 5 + 1, 4},  // DC 0: four codes of length 2
      {"class 2", 4, 0x20},
      {"table id 4", 4, 0x04},
      {"more values than the segment", 5 + 15, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = jpeg;
    bad[dht + c.at] = c.value;
    std::vector<uint8_t> out;
    RtpJpegPicture pic;
    const char* why = nullptr;
    EXPECT_EQ(JpegRecode::kBroken, jpeg_recode_standard(bad.data(), bad.size(), &out, &pic, &why));
  }
}

}  // namespace
}  // namespace dv::rtsp
