// The setup service's command lines, LENGTH lines and payloads from any bytes.
#include <cstddef>
#include <cstdint>

#include "server/setup/setup_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dv::setup::CommandReceiver rx;
  const char* p = reinterpret_cast<const char*>(data);
  size_t off = 0;
  while (off < size) {
    dv::setup::Event ev;
    size_t used = rx.feed(p + off, size - off, &ev);
    if (used == 0) __builtin_trap();  // must always make progress
    off += used;
    if (ev.type == dv::setup::Event::kPayloadDone &&
        rx.payload().size() != static_cast<size_t>(ev.length)) {
      __builtin_trap();
    }
    if (ev.type == dv::setup::Event::kPayloadStart &&
        (ev.length < 1 || ev.length > dv::setup::kMaxPayload)) {
      __builtin_trap();
    }
  }
  return 0;
}
