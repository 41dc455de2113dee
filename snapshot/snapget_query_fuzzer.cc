// snapget's CGI query string parser on arbitrary input: no crash, no read
// past the text, and an accepted query always holds values in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "snapshot/snapget_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  snapget::Query q;
  std::string why;
  if (snapget::parse_query(reinterpret_cast<const char*>(data), size, &q, &why)) {
    if (q.camera < 0 || q.camera > 3 || q.width < 10 || q.width > 1280 || q.height < 10 ||
        q.height > 1024 || q.quality < 1 || q.quality > 100) {
      std::abort();
    }
  }
  return 0;
}
