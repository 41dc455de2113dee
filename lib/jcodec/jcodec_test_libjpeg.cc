// The libjpeg-turbo decoder of the test helpers: apart from the rest, so that
// only the tests that compare against the peer need its library (a cross
// build has none for the target).
#include <setjmp.h>
#include <stdio.h>

#include <cstring>

#include <jpeglib.h>

#include "lib/jcodec/jcodec_test_util.h"

namespace dv::jtest {

namespace {

// pub comes first so the jpeg_error_mgr pointer libjpeg passes back in cinfo->err can be cast to
// the whole ErrorMgr.
struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Formats the message into message, then jumps back to the setjmp in decode_libjpeg, so the
// failing library call never returns.
void on_error(j_common_ptr cinfo) {
  ErrorMgr* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;  // warnings are counted, not printed
}

}  // namespace

Decoded decode_libjpeg(const uint8_t* data, size_t size) {
  Decoded out;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  std::memset(&err, 0, sizeof(err));
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.emit_message = on_message;
  std::vector<uint8_t> planar;
  // Reached again, nonzero, after on_error jumps: the decoder is destroyed and only the error text
  // is returned, with ok left false.
  if (setjmp(err.jump)) {
    out.error = err.message;
    jpeg_destroy_decompress(&cinfo);
    return out;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  // Raw output returns the planes as stored, so chroma stays at half size.
  cinfo.raw_data_out = TRUE;
  cinfo.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&cinfo);
  const int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
  // Only 4:2:0 with sizes in multiples of 16 fits the 16-row reads and half-size chroma planes
  // below.
  if (cinfo.num_components != 3 || cinfo.comp_info[0].h_samp_factor != 2 ||
      cinfo.comp_info[0].v_samp_factor != 2 || w % 16 || h % 16) {
    out.error = "unexpected layout";
    jpeg_destroy_decompress(&cinfo);
    return out;
  }
  planar.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
  uint8_t* yp = planar.data();
  uint8_t* up = yp + static_cast<size_t>(w) * h;
  uint8_t* vp = up + static_cast<size_t>(w / 2) * (h / 2);
  JSAMPROW yrows[16], urows[8], vrows[8];
  JSAMPARRAY planes[3] = {yrows, urows, vrows};
  while (cinfo.output_scanline < cinfo.output_height) {
    const int line = static_cast<int>(cinfo.output_scanline);
    for (int i = 0; i < 16; ++i) yrows[i] = yp + static_cast<size_t>(line + i) * w;
    for (int i = 0; i < 8; ++i) {
      urows[i] = up + static_cast<size_t>(line / 2 + i) * (w / 2);
      vrows[i] = vp + static_cast<size_t>(line / 2 + i) * (w / 2);
    }
    if (jpeg_read_raw_data(&cinfo, planes, 16) != 16) break;
  }
  jpeg_finish_decompress(&cinfo);
  out.warnings = static_cast<int>(err.pub.num_warnings);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;
  out.width = w;
  out.height = h;
  out.planar = std::move(planar);
  return out;
}

}  // namespace dv::jtest
