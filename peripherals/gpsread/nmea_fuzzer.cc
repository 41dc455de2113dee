// Feeds arbitrary serial bytes through the sentence assembler and every
// parser gpsread applies to a sentence.
#include <cstddef>
#include <cstdint>

#include "peripherals/gpsread/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static dv::NmeaAssembler assembler;  // static: sentences may span inputs
  size_t total = 0;
  for (size_t i = 0; i < size; ++i) {
    if (!assembler.feed(data[i])) continue;
    std::string_view s = assembler.sentence();
    if (s.size() >= dv::kNmeaBufferSize) __builtin_trap();
    total += dv::nmea_checksum_ok(s);
    total += static_cast<size_t>(dv::nmea_gsv_in_view(s));
    dv::RmcFields f = dv::nmea_parse_rmc(s);
    total += dv::position_line(f, dv::PositionLabels()).size();
    int64_t t = 0;
    total += dv::rmc_utc_seconds(f, &t);
  }
  return total == SIZE_MAX ? 1 : 0;
}
