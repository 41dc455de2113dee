// The replies of the archive services as dvclient reads them: GOP replies
// one after the other, or an activity map.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "tools/dvclient/archive_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;  // what one pipe holds without a reader
  int p[2];
  if (pipe(p) != 0) return 0;
  bool ok = write(p[1], data + 1, size - 1) == static_cast<ssize_t>(size - 1);
  close(p[1]);
  if (ok) {
    ReplyReader in(p[0], 0);
    if (data[0] & 1) {
      ActivityMap m;
      if (read_activity_reply(&in, &m) && m.streams.size() != m.levels.size()) __builtin_trap();
    } else {
      ArchiveStreams streams;
      ArchiveGop g;
      for (int k = 0; k < 64 && read_gop_reply(&in, &streams, &g); ++k) {
        if (g.error_mode && !g.frames.empty()) __builtin_trap();
        g = ArchiveGop{};
      }
    }
  }
  close(p[0]);
  return 0;
}
