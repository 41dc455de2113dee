// Fuzz target for the simulators' settings files: the shared line parser in
// both comment styles and the capture and audio simulators' keys on top.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/devices/capture_sim_settings.h"
#include "lib/devices/oss_audio.h"
#include "lib/devices/sim_settings.h"

// A fuzz entry point. It runs the input through sim_settings_parse in both comment styles, with a
// handler that answers taken, bad value or unknown by key length modulo 3. It traps unless the
// refused count equals the messages appended and the key and value bytes seen fit in the input. It
// then parses the same text as capture settings, trapping on any range that ends before it starts,
// and as audio settings, only watching for crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (dv::SimComments comments : {dv::SimComments::kWholeLine, dv::SimComments::kAnywhere}) {
    std::vector<dv::SimSettingsError> errors;
    size_t seen = 0;
    const int refused = dv::sim_settings_parse(
        text, comments,
        [&seen](std::string_view key, std::string_view value) {
          seen += key.size() + value.size();
          return key.size() % 3 == 0   ? dv::SimKey::kTaken
                 : key.size() % 3 == 1 ? dv::SimKey::kBadValue
                                       : dv::SimKey::kUnknown;
        },
        &errors);
    if (refused != static_cast<int>(errors.size()) || seen > size) __builtin_trap();
  }

  dv::CapSimSettings capture;
  std::vector<std::string> messages;
  dv::capsim_parse_settings(text, &capture, &messages);
  for (const dv::CapSimCamera& c : capture.cam) {
    for (const dv::CapSimRange& r : c.ranges) {
      if (r.end < r.start) __builtin_trap();
    }
  }

  dv::OssSimSettings audio;
  std::string error;
  dv::oss_parse_settings(text, &audio, &error);
  return 0;
}
