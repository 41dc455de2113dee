// The flat settings text and the shell-style line helpers from any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/setup/setup_flat.h"
#include "server/setup/setup_settings.h"

// The same bytes go to every parser. The fuzzer traps when parse_flat_settings returns a pair
// outside its documented bounds or smart_text grows beyond 8184 bytes; the other calls need only
// return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto& [key, value] : dv::setup::parse_flat_settings(text)) {
    if (key.size() > dv::setup::kFlatKeyMax || value.size() > dv::setup::kFlatValueMax ||
        value.find('=') != std::string::npos) {
      __builtin_trap();
    }
    // split_flags is given the array's own length, so values with any number of fields can be run
    // through it.
    int flags[24];
    dv::setup::split_flags(value, flags, 24);
  }
  dv::setup::caption_values(text, '=');
  dv::setup::caption_values(text, ':');
  dv::setup::GetWord(text, 1, 3);
  bool cut = false;
  if (dv::setup::smart_text(text, &cut).size() > 8184) __builtin_trap();
  return 0;
}
