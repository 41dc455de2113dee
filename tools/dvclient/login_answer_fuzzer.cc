// Whatever a server sends where dvclient expects the login answer.
#include <cstddef>
#include <cstdint>

#include "tools/dvclient/login_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoginAnswerReader r;
  size_t used = 0;
  while (r.state() == LoginAnswerReader::kMore && used < size) {
    size_t n = r.wanted();
    // While the answer is open, wanted() must lie in 1..kMaxBody, since the client receives into a
    // buffer of kMaxBody bytes; anything else traps.
    if (n == 0 || n > LoginAnswerReader::kMaxBody) __builtin_trap();
    if (n > size - used) n = size - used;
    r.feed(reinterpret_cast<const char*>(data) + used, n);
    used += n;
  }
  (void)r.seen();
  return 0;
}
