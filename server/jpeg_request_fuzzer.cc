// The request line a jpeg.stream client sends after its login.
#include <cstddef>
#include <cstdint>

#include "server/jpeg_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv::server;
  JpegRequestLine line;
  JpegRequestLine::Step step = JpegRequestLine::kMore;
  // Bytes are fed until the line completes or is too long; later bytes are ignored, just as the
  // service stops reading there.
  for (size_t i = 0; i < size && step == JpegRequestLine::kMore; ++i) {
    step = line.push(static_cast<char>(data[i]));
  }
  // push stores no character beyond kMaxLine, so the kept text can never exceed it.
  if (line.text().size() > JpegRequestLine::kMaxLine) __builtin_trap();
  JpegStreamRequest rq;
  if (parse_jpeg_stream_request(line.text().c_str(), &rq) == JpegRequestCheck::kOk) {
    // Any accepted request must lie inside the service's ranges; huge digit strings are held at a
    // bound, so they must fail rather than wrap into range.
    if (rq.camera < 0 || rq.camera > 3 || rq.width < 21 || rq.width > 352 || rq.height < 21 ||
        rq.height > 288 || rq.quality < 1 || rq.quality > 100 || rq.period < -1 ||
        rq.period > 100000) {
      __builtin_trap();
    }
  }
  return 0;
}
