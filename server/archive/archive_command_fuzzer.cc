// Feeds arbitrary bytes through the command buffer and the command matcher,
// and every argument through the position and time readers.
#include <cstddef>
#include <cstdint>

#include "server/archive/archive_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv::server;
  CommandBuffer b;
  for (size_t i = 0; i < size; ++i) {
    if (!b.add(data[i])) continue;
    MatchedCommand m = archive_match_command(b.line());
    uint32_t file;
    int32_t index;
    archive_parse_position(m.argument, &file, &index);
    archive_parse_time(m.argument);
    b.clear();
  }
  return 0;
}
