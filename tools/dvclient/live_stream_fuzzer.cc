// The live byte stream as a server (or anything posing as one) may send it,
// fed to dvclient's reader in pieces of varying size.
#include <cstddef>
#include <cstdint>

#include "tools/dvclient/live_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LiveStreamReader r;
  r.on_frame = [size](int, uint8_t level, bool, uint32_t, const std::vector<uint8_t>& payload) {
    if (level > 0x1F || payload.size() > size) __builtin_trap();  // more than came in
  };
  size_t pos = 0, step = 1;
  while (pos < size) {
    size_t n = size - pos < step ? size - pos : step;
    if (!r.feed(data + pos, n)) break;
    pos += n;
    step = step * 3 % 97 + 1;
  }
  return 0;
}
