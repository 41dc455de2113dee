// Fuzz target: an index file of any length and content, read as arcspan reads
// it (from a file, by its first and last whole record), and the same bytes as
// a folder entry's name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/arcspan/span.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  arcspan::is_index_name(std::string_view(reinterpret_cast<const char*>(data), size));
  arcspan::IndexTimes mem = arcspan::index_times_of(data, size);
  int fd = memfd_create("index", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    arcspan::IndexTimes file = arcspan::index_times_of_file(fd);
    if (file.whole != mem.whole || file.first != mem.first || file.last != mem.last) abort();
  }
  close(fd);
  arcspan::SpanTotals s = arcspan::span_start(0);
  arcspan::span_add(&s, mem);
  arcspan::span_finish(&s, 0);
  arcspan::span_time_text(s.oldest, true);
  arcspan::span_time_text(s.newest, false);
  return 0;
}
