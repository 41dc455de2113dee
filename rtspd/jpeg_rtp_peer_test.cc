// libjpeg-turbo as the oracle of the re-coder: a re-coded picture decodes to
// exactly the pixels of the original, with the tables it declares and with
// none at all (libjpeg then takes the standard ones, as an RTP JPEG receiver
// does), and without a warning.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>

#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "lib/jcodec/jcodec_test_util.h"
#include "rtspd/jpeg_rtp.h"
#include "rtspd/jpeg_rtp_test_util.h"

namespace dv::rtsp {
namespace {

using jtest::Scene;

// libjpeg's error manager followed by a jump target; on_error casts cinfo->err back to this
// struct, so pub must remain the first member.
struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// Jumps back to the setjmp in decode_rgb instead of returning into libjpeg after a fatal error.
void on_error(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1); }

// libjpeg reports warnings with level -1 and trace messages with higher levels, so only warnings
// are counted.
void count_warning(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}

// RGB pixels of any JPEG libjpeg reads; empty on error or warning.
std::vector<uint8_t> decode_rgb(const std::vector<uint8_t>& jpeg) {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  std::memset(&err, 0, sizeof err);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = count_warning;
  std::vector<uint8_t> rgb;
  // setjmp returns nonzero only when on_error jumps here; the decoder is destroyed and an empty
  // vector marks the failure.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  // RGB output with the exact integer IDCT, so decoding the same coefficients twice gives
  // byte-identical pixels that callers compare with ==.
  cinfo.out_color_space = JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  // Bytes per output row, for example 176 pixels wide gives 528 bytes.
  const size_t stride = static_cast<size_t>(cinfo.output_width) * 3;
  rgb.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  const bool warned = err.pub.num_warnings != 0;
  jpeg_destroy_decompress(&cinfo);
  // A decode that raised any warning is treated like an error, so one empty result covers both.
  return warned ? std::vector<uint8_t>() : rgb;
}

// A picture of another coder: libjpeg with its own optimised Huffman tables,
// restart intervals and the given luminance sampling.
std::vector<uint8_t> libjpeg_picture(int w, int h, int v_sampling, int restart) {
  // Deterministic pixels from a linear congruential seed: a ramp of (i*7/3)%256/2 (0..127) plus
  // the seed's top 7 bits (0..127), so every byte stays within 0..254.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  uint32_t seed = 3;
  for (size_t i = 0; i < rgb.size(); ++i) {
    seed = seed * 1664525 + 1013904223;
    rgb[i] = static_cast<uint8_t>((i * 7 / 3) % 256 / 2 + (seed >> 25));
  }
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  jpeg_mem_dest(&cinfo, &mem, &mem_size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  // Optimised coding makes libjpeg write Huffman tables fitted to this picture instead of the
  // standard ones.
  cinfo.optimize_coding = TRUE;
  cinfo.restart_interval = static_cast<unsigned>(restart);
  // Luminance is two wide and v_sampling high, chroma at libjpeg's default of 1x1: v_sampling 1 is
  // 4:2:2, 2 is 4:2:0.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = v_sampling;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = rgb.data() + static_cast<size_t>(cinfo.next_scanline) * w * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // jpeg_mem_dest allocated mem with malloc, so it is copied into the vector and freed with free.
  std::vector<uint8_t> out(mem, mem + mem_size);
  free(mem);
  jpeg_destroy_compress(&cinfo);
  return out;
}

// The picture without its DHT segments.
std::vector<uint8_t> without_huffman_tables(std::vector<uint8_t> jpeg) {
  // find_marker answers 0 when no DHT is left before the scan (offset 0 is the SOI, never a
  // segment), and after each erase the search starts again from the front.
  for (size_t at = find_marker(jpeg, 0xC4); at != 0; at = find_marker(jpeg, 0xC4)) {
    // The length field counts its own two bytes but not the marker, hence at + 2 + len; a length
    // of 0x001F removes 33 bytes.
    const size_t len = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
    jpeg.erase(jpeg.begin() + static_cast<long>(at),
               jpeg.begin() + static_cast<long>(at + 2 + len));
  }
  return jpeg;
}

void expect_same_pixels(const std::vector<uint8_t>& original, int rtp_type) {
  const std::vector<uint8_t> want = decode_rgb(original);
  ASSERT_FALSE(want.empty());
  std::vector<uint8_t> out;
  RtpJpegPicture pic;
  const char* why = nullptr;
  ASSERT_EQ(JpegRecode::kOk,
            jpeg_recode_standard(original.data(), original.size(), &out, &pic, &why))
      << why;
  EXPECT_EQ(rtp_type, pic.rtp_type);
  // The re-coded picture must decode to the original's pixels both with the tables it declares
  // and, after they are stripped, with libjpeg's standard tables.
  EXPECT_TRUE(want == decode_rgb(out)) << "with the declared tables";
  EXPECT_TRUE(want == decode_rgb(without_huffman_tables(out))) << "with the standard tables";
}

TEST(JpegRtpPeer, RecorderPicturesDecodeToTheSamePixels) {
  const struct {
    int w, h;
    Scene scene;
  } cases[] = {{704, 288, Scene::kCamera},   {704, 240, Scene::kCamera}, {352, 288, Scene::kNoise},
               {176, 144, Scene::kCheckers}, {176, 144, Scene::kBars},   {64, 32, Scene::kGrey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::vector<uint8_t> jpeg = test_jpeg(c.w, c.h, c.scene);
    ASSERT_FALSE(jpeg.empty());
    // The planar decode too, as the other peer tests of the coder read it.
    const jtest::Decoded a = jtest::decode_libjpeg(jpeg.data(), jpeg.size());
    std::vector<uint8_t> out;
    RtpJpegPicture pic;
    const char* why = nullptr;
    ASSERT_EQ(JpegRecode::kOk, jpeg_recode_standard(jpeg.data(), jpeg.size(), &out, &pic, &why));
    const std::vector<uint8_t> plain = without_huffman_tables(out);
    const jtest::Decoded b = jtest::decode_libjpeg(plain.data(), plain.size());
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    EXPECT_EQ(0, b.warnings);
    EXPECT_TRUE(a.planar == b.planar);
    // The recorder's pictures are all expected to go as RTP type 1.
    expect_same_pixels(jpeg, 1);
  }
}

TEST(JpegRtpPeer, OtherCodersPicturesWithRestartsAndOwnTables) {
  const struct {
    int w, h, v_sampling, restart;
  } cases[] = {
      {320, 240, 1, 0}, {320, 240, 2, 0}, {200, 120, 1, 7}, {200, 120, 2, 1}, {72, 40, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " v" +
                 std::to_string(c.v_sampling) + " r" + std::to_string(c.restart));
    // 4:2:0 pictures (v_sampling 2) are expected as type 1, 4:2:2 as type 0.
    expect_same_pixels(libjpeg_picture(c.w, c.h, c.v_sampling, c.restart),
                       c.v_sampling == 2 ? 1 : 0);
  }
}

}  // namespace
}  // namespace dv::rtsp
