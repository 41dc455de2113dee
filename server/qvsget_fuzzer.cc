// The query string the web server hands to qvsget.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/qvsget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv::server;
  std::string query(reinterpret_cast<const char*>(data), size);
  QvsgetRequest r = qvsget_parse_query(query.c_str());
  if (r.length <= 0 || r.length > QVSGET_MAX_LENGTH) __builtin_trap();
  return 0;
}
