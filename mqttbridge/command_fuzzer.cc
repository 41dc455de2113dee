// Command topics and payloads from the broker: any bytes, any length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mqttbridge/bridge_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first line is the topic, the rest the payload.
  const void* nl = std::memchr(data, '\n', size);
  size_t topic_len =
      nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) : size;
  std::string topic(reinterpret_cast<const char*>(data), topic_len);
  const uint8_t* payload = topic_len < size ? data + topic_len + 1 : nullptr;
  size_t payload_len = topic_len < size ? size - topic_len - 1 : 0;
  dv::mqtt::Command c;
  std::string why;
  if (dv::mqtt::parse_command("deepvault", topic, payload, payload_len, 0xF, &c, &why)) {
    if (c.kind == dv::mqtt::Command::kText && (c.text.empty() || c.text.size() > 255))
      __builtin_trap();
  }
  dv::mqtt::json_escape(topic);
  dv::mqtt::printable(topic);
  return 0;
}
