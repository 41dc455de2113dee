// Pictures as they come out of shared memory: the re-coder must stay in
// bounds whatever the bytes are, and what it accepts it writes as a picture
// with the standard tables that it would write again unchanged. The layout
// check (headers only) refuses as unsupported exactly what the re-coder does,
// and accepts whatever the re-coder accepts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtspd/frame_feed.h"
#include "rtspd/jpeg_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out, again;
  dv::rtsp::RtpJpegPicture pic, pic2;
  const char* why = nullptr;
  dv::rtsp::RtpJpegPicture layout;
  const dv::rtsp::JpegRecode headers = dv::rtsp::jpeg_rtp_layout(data, size, &layout, &why);
  const dv::rtsp::JpegRecode whole = dv::rtsp::jpeg_recode_standard(data, size, &out, &pic, &why);
  if ((headers == dv::rtsp::JpegRecode::kUnsupported) !=
          (whole == dv::rtsp::JpegRecode::kUnsupported) ||
      (whole == dv::rtsp::JpegRecode::kOk && headers != dv::rtsp::JpegRecode::kOk)) {
    __builtin_trap();
  }
  if (whole != dv::rtsp::JpegRecode::kOk) return 0;
  if (!dv::rtsp::jpeg_standard_huffman(out.data(), out.size())) __builtin_trap();
  if (dv::rtsp::jpeg_recode_standard(out.data(), out.size(), &again, &pic2, &why) !=
          dv::rtsp::JpegRecode::kOk ||
      again != out || pic2.width != pic.width || pic2.rtp_type != pic.rtp_type) {
    __builtin_trap();
  }
  return 0;
}
