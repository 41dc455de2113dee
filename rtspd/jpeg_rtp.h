// Motion-JPEG pictures made fit for RTP JPEG.
//
// RTP JPEG carries no Huffman tables: every receiver rebuilds the picture
// with the standard ones of ITU T.81 Annex K (K.3/K.5 for luminance, K.4/K.6
// for chrominance). The recorder's pictures code the chrominance with the
// luminance tables (the stored format, which stays as it is), so rtspd
// re-codes the entropy data: every block is Huffman-decoded with the tables
// the picture declares and the same coefficients are coded again with the
// standard tables. No pixel is decoded, nothing is quantised again; the
// quantisation tables go out unchanged.
//
// The picture is outside input (it comes from shared memory and from another
// process): every length, table and code is checked and nothing is read past
// the buffer. A picture that does not parse is refused with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dv::rtsp {

enum class JpegRecode {
  kOk,
  kBroken,       // truncated, corrupt, or not a JPEG
  kUnsupported,  // a valid JPEG that RTP JPEG cannot carry (layout, size, coding)
};

struct RtpJpegPicture {
  int width = 0, height = 0;
  int rtp_type = 0;                    // RTP JPEG type: 0 = 4:2:2, 1 = 4:2:0
  int h_sampling = 0, v_sampling = 0;  // of the luminance, for the refusal's log line
};

// Re-codes the JPEG in [data, data + size) into *out: SOI, the picture's
// quantisation tables, its frame header, the standard Huffman tables, one
// interleaved scan without restart markers, EOI. Only baseline 8-bit
// three-component pictures with luminance sampled 2x1 or 2x2 and
// chrominance 1x1, at most 2040 x 2040 (what RTP JPEG can describe). *why
// receives a short reason when the result is not kOk (a static string).
JpegRecode jpeg_recode_standard(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                                RtpJpegPicture* picture, const char** why);

// The headers' part of jpeg_recode_standard, without the scan: size and
// layout of the picture and whether RTP JPEG can carry it. For a camera
// nobody watches, whose pictures need no re-coding yet. A kOk here may still
// be kBroken once the scan is read.
JpegRecode jpeg_rtp_layout(const uint8_t* data, size_t size, RtpJpegPicture* picture,
                           const char** why);

}  // namespace dv::rtsp
