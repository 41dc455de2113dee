// Feeds arbitrary serial bytes to the board's answer parsers, in reads of
// the sizes the first bytes choose, as serialalarm reads its port.
#include <cstddef>
#include <cstdint>

#include "peripherals/serialalarm/board_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  dv::BoardReceiver r(data[0]);
  size_t total = 0;
  size_t i = 1;
  while (i < size) {
    size_t n = 1 + data[i] % 8;  // serialalarm reads at most 8 bytes at a time
    ++i;
    if (n > size - i) n = size - i;
    uint8_t found[3];
    size_t k = r.feed(data + i, n, found, sizeof found);
    if (k > sizeof found || r.kept() > 2) __builtin_trap();
    for (size_t j = 0; j < k; ++j) total += found[j];
    uint8_t a = 0, d = 0;
    total += dv::board_find_probe_reply(data + i, n, &a, &d);
    i += n;
  }
  return total == SIZE_MAX ? 1 : 0;
}
