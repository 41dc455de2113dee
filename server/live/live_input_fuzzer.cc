// What a client and the segment can hand the live service: command bytes
// (first half of the input) and a digest to rewrite for an only-index client
// (second half).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/live/live_commands.h"
#include "server/live/live_digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t half = size / 2;
  dv::live::CommandBuffer b;
  for (size_t i = 0; i < half; ++i) {
    dv::live::Command c = b.feed(data[i]);
    if (c.kind == dv::live::CommandKind::kStrip && (c.stream < 0 || c.stream > 255))
      __builtin_trap();
  }
  std::vector<uint8_t> digest(data + half, data + size);
  std::vector<uint8_t> out;
  if (dv::live::rewrite_digest_only_index(digest.data(), digest.size(), &out) &&
      (out.size() < 8 || out.size() > 0xFFFF)) {
    __builtin_trap();
  }
  return 0;
}
