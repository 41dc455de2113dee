// Pictures as they come out of shared memory: the re-coder must stay in
// bounds whatever the bytes are, and what it accepts it writes as a picture
// with the standard tables that it would write again unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtspd/frame_feed.h"
#include "rtspd/jpeg_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out, again;
  dv::rtsp::RtpJpegPicture pic, pic2;
  const char* why = nullptr;
  if (dv::rtsp::jpeg_recode_standard(data, size, &out, &pic, &why) != dv::rtsp::JpegRecode::kOk) {
    return 0;
  }
  if (!dv::rtsp::jpeg_standard_huffman(out.data(), out.size())) __builtin_trap();
  if (dv::rtsp::jpeg_recode_standard(out.data(), out.size(), &again, &pic2, &why) !=
          dv::rtsp::JpegRecode::kOk ||
      again != out || pic2.width != pic.width || pic2.rtp_type != pic.rtp_type) {
    __builtin_trap();
  }
  return 0;
}
