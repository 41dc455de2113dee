/*
 * Builds the MQTT messages of the bridge as plain Message values (topic, payload, retain flag) and
 * checks commands coming back. Most payloads are small JSON objects put together by string
 * concatenation; every outside text passes through json_escape first. utf8_length serves both
 * json_escape and parse_command, so escaped output and accepted command texts follow the same
 * UTF-8 rules. Discovery records come from entity, which joins the discovery prefix, component,
 * node id and object id into the config topic and shares one device block.
 */
#include "mqttbridge/bridge_model.h"

#include <cstdio>
#include <cstring>

namespace dv::mqtt {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
  // Reads bytes as unsigned so that comparisons with 0x80 and above work when char is signed.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are refused at once, as are lone continuation bytes
  // 0x80 to 0xBF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

std::string state_json(bool on) { return on ? "{\"state\":\"on\"}" : "{\"state\":\"off\"}"; }

std::string level_json(bool on, int level) {
  return std::string("{\"state\":\"") + (on ? "on" : "off") +
         "\",\"level\":" + std::to_string(level) + "}";
}

std::string camera_topic(const std::string& prefix, int camera, const char* leaf) {
  return prefix + "/camera/" + std::to_string(camera) + "/" + leaf;
}

// Parses a decimal number of at most three digits, no sign, no leading zero.
bool small_number(std::string_view s, int* out) {
  // "7" and "255" pass; "007" is refused for its leading zero and "1000" for its length, which
  // keeps the value at 999 or less.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

std::string device_json(const DiscoveryNames& n) {
  return "{\"identifiers\":[\"" + json_escape(n.node_id) + "\"],\"name\":\"" +
         json_escape(n.node_id) + "\",\"manufacturer\":\"deepvault\",\"model\":\"recorder\"}";
}

// One entity's discovery record. extra: further members, each with a leading
// comma.
Message entity(const DiscoveryNames& n, const char* component, const std::string& object_id,
               const std::string& name, const std::string& state_topic, const std::string& extra) {
  Message m;
  // For example homeassistant/binary_sensor/<node_id>/camera0_motion/config.
  m.topic = n.discovery_prefix + "/" + component + "/" + n.node_id + "/" + object_id + "/config";
  // extra goes in just before the closing brace, so each of its members must start with a comma.
  m.payload = "{\"name\":\"" + json_escape(name) + "\",\"unique_id\":\"" +
              json_escape(n.node_id + "_" + object_id) + "\",\"state_topic\":\"" +
              json_escape(state_topic) + "\",\"availability_topic\":\"" +
              json_escape(n.prefix + "/availability") + "\",\"device\":" + device_json(n) + extra +
              "}";
  return m;
}

// Binary sensors read the state member of the JSON payload and compare it with on and off.
const char kBinaryOnOff[] =
    ",\"value_template\":\"{{ value_json.state }}\",\"payload_on\":\"on\",\"payload_off\":\"off\"";

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      size_t n = utf8_length(text, i);
      if (n == 0) {
        // Only one byte is replaced per step, so E0 80 80 gives three U+FFFD: the overlong lead
        // and then each continuation byte, which is no lead byte.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  return out;
}

std::string payload_text(const uint8_t* p, size_t n) {
  if (p == nullptr) return {};
  const void* nul = std::memchr(p, 0, n);
  // Without a NUL all n bytes are kept.
  size_t len = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::string format_number(std::string_view pattern, int number, size_t max) {
  std::string out;
  // "Camera %d off" with 2 gives "Camera 2 off"; any later %d stays as written.
  size_t at = pattern.find("%d");
  if (at == std::string_view::npos) {
    out.assign(pattern);
  } else {
    out.assign(pattern.substr(0, at));
    out += std::to_string(number);
    out.append(pattern.substr(at + 2));
  }
  // The limit applies after substitution, so a long pattern loses its tail; max npos keeps
  // everything.
  if (out.size() > max) out.resize(max);
  return out;
}

std::string format_name(std::string_view pattern, std::string_view name) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A lone % at the end, or % before any other character, is copied as it stands.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out.append(name);
      ++i;
    } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

Message availability(const std::string& prefix, bool online) {
  // Retained, so a client subscribing later still gets the last availability.
  return {prefix + "/availability", online ? "online" : "offline", true};
}

Message motion(const std::string& prefix, int camera, bool on, int level) {
  return {camera_topic(prefix, camera, "motion"), level_json(on, level), true};
}

Message sound(const std::string& prefix, int channel, bool on, int level) {
  return {prefix + "/audio/" + std::to_string(channel) + "/sound", level_json(on, level), true};
}

Message signal(const std::string& prefix, int camera, bool present) {
  return {camera_topic(prefix, camera, "signal"),
          present ? "{\"state\":\"ok\"}" : "{\"state\":\"lost\"}", true};
}

const char* recording_word(Recording r) {
  switch (r) {
    case Recording::kContinuous:
      return "continuous";
    case Recording::kEvent:
      return "event";
    case Recording::kOff:
      break;
  }
  // Reached for kOff and for any value outside the three enumerators.
  return "off";
}

Message recording(const std::string& prefix, int camera, Recording r) {
  return {camera_topic(prefix, camera, "recording"),
          std::string("{\"state\":\"") + recording_word(r) + "\"}", true};
}

Message alarm_input(const std::string& prefix, int input, bool on) {
  return {prefix + "/alarm/" + std::to_string(input) + "/state", state_json(on), true};
}

Message general_event(const std::string& prefix, bool on) {
  return {prefix + "/event/state", state_json(on), true};
}

Message gps_state(const std::string& prefix, bool fix, std::string_view text) {
  return {prefix + "/gps/state",
          std::string("{\"fix\":") + (fix ? "true" : "false") + ",\"text\":\"" + json_escape(text) +
              "\"}",
          true};
}

Message gps_position(const std::string& prefix, std::string_view text) {
  return {prefix + "/gps/position", "{\"text\":\"" + json_escape(text) + "\"}", true};
}

Message text_posted(const std::string& prefix, int stream, std::string_view text) {
  return {prefix + "/text/" + std::to_string(stream),
          "{\"stream\":" + std::to_string(stream) + ",\"text\":\"" + json_escape(text) + "\"}",
          false};
}

std::string image_topic(const std::string& prefix, int camera) {
  return camera_topic(prefix, camera, "image");
}

Message recorder_state(const std::string& prefix, bool recording, const std::string& reason) {
  // Only the not recording form carries a reason.
  std::string payload = recording ? "{\"state\":\"recording\"}"
                                  : "{\"state\":\"not recording\",\"reason\":\"" +
                                        json_escape(reason) + "\"}";
  return {prefix + "/recorder", payload, true};
}

Message system_info(const std::string& prefix, uint64_t free_mb, uint64_t total_mb,
                    const std::string& set) {
  return {prefix + "/system",
          "{\"disc_free_mb\":" + std::to_string(free_mb) + ",\"disc_total_mb\":" +
              std::to_string(total_mb) + ",\"set\":\"" + json_escape(set) + "\"}",
          true};
}

std::vector<Message> camera_discovery(const DiscoveryNames& n, int camera, bool present) {
  const std::string c = std::to_string(camera);
  const std::string info = camera_topic(n.prefix, camera, "info");
  std::string motion_extra = kBinaryOnOff;
  motion_extra += ",\"device_class\":\"motion\"";
  // The attributes topic is only named when an info message will be published below.
  if (!n.snapshot_url.empty()) {
    motion_extra += ",\"json_attributes_topic\":\"" + json_escape(info) + "\"";
  }
  std::vector<Message> out = {
      entity(n, "binary_sensor", "camera" + c + "_motion", "Camera " + c + " motion",
             camera_topic(n.prefix, camera, "motion"), motion_extra),
      entity(n, "binary_sensor", "camera" + c + "_signal", "Camera " + c + " signal",
             camera_topic(n.prefix, camera, "signal"),
             ",\"value_template\":\"{{ value_json.state }}\",\"payload_on\":\"lost\","
             "\"payload_off\":\"ok\",\"device_class\":\"problem\""),
      entity(n, "sensor", "camera" + c + "_recording", "Camera " + c + " recording",
             camera_topic(n.prefix, camera, "recording"),
             ",\"value_template\":\"{{ value_json.state }}\""),
  };
  if (n.images) {
    out.push_back(
        entity(n, "camera", "camera" + c, "Camera " + c, image_topic(n.prefix, camera), ""));
    // A camera entity takes its pictures from "topic", not from a state.
    std::string& p = out.back().payload;
    // entity always writes the state_topic key, so find cannot fail here; the first match is that
    // key, since escaped names cannot contain the bare quoted word.
    p.replace(p.find("\"state_topic\""), std::strlen("\"state_topic\""), "\"topic\"");
  }
  if (!n.snapshot_url.empty()) {
    out.push_back({info,
                   "{\"snapshot_url\":\"" +
                       json_escape(format_number(n.snapshot_url, camera, std::string::npos)) +
                       "\"}",
                   true});
  }
  if (!present) {
    // Empty retained payloads remove the entities, and the info topic is cleared with them.
    for (Message& m : out) m.payload.clear();
  }
  return out;
}

std::vector<Message> device_discovery(const DiscoveryNames& n) {
  std::vector<Message> out;
  // Alarm inputs are numbered from 1, audio channels below from 0, as in the topic tree.
  for (int i = 1; i <= kAlarmInputs; ++i) {
    const std::string s = std::to_string(i);
    out.push_back(entity(n, "binary_sensor", "alarm" + s, "Alarm input " + s,
                         n.prefix + "/alarm/" + s + "/state", kBinaryOnOff));
  }
  out.push_back(entity(n, "binary_sensor", "event", "General event", n.prefix + "/event/state",
                       kBinaryOnOff));
  for (int i = 0; i < kAudioChannels; ++i) {
    const std::string s = std::to_string(i);
    out.push_back(entity(n, "binary_sensor", "audio" + s + "_sound", "Audio " + s + " sound",
                         n.prefix + "/audio/" + s + "/sound",
                         std::string(kBinaryOnOff) + ",\"device_class\":\"sound\""));
  }
  // Reads disc_free_mb from the same retained system topic that system_info publishes.
  out.push_back(entity(n, "sensor", "disc_free", "Disc free", n.prefix + "/system",
                       ",\"value_template\":\"{{ value_json.disc_free_mb }}\","
                       "\"unit_of_measurement\":\"MB\""));
  return out;
}

// The # wildcard matches every level below command, so both command kinds arrive through one
// subscription.
std::string command_filter(const std::string& prefix) { return prefix + "/command/#"; }

bool parse_command(const std::string& prefix, std::string_view topic, const void* payload,
                   size_t payload_len, unsigned active_cameras, Command* out, std::string* why) {
  *out = Command{};
  const std::string head = prefix + "/command/";
  // The topic must be longer than the head, so the bare "<prefix>/command/" is refused.
  if (topic.size() <= head.size() || topic.substr(0, head.size()) != head) {
    *why = "not a command topic";
    return false;
  }
  std::string_view rest = topic.substr(head.size());
  // A null payload counts as empty, whatever payload_len says.
  std::string_view body(static_cast<const char*>(payload), payload == nullptr ? 0 : payload_len);

  if (rest.substr(0, 7) == "camera/") {
    std::string_view tail = rest.substr(7);
    size_t slash = tail.find('/');
    int camera = -1;
    // For "camera/2/record" the tail is "2/record" and slash is 1; "camera/2/record/x" fails
    // because everything from the slash must be exactly "/record", and "camera/02/record" fails in
    // small_number.
    if (slash == std::string_view::npos || tail.substr(slash) != "/record" ||
        !small_number(tail.substr(0, slash), &camera) || camera >= kCameras) {
      *why = "unknown command topic";
      return false;
    }
    // With active_cameras 0b0101 cameras 0 and 2 are on and a command for camera 1 is refused.
    if ((active_cameras & (1u << camera)) == 0) {
      *why = "camera " + std::to_string(camera) + " is off";
      return false;
    }
    if (body != "ON" && body != "OFF") {
      *why = "payload must be ON or OFF";
      return false;
    }
    out->kind = Command::kRecord;
    out->camera = camera;
    out->on = body == "ON";
    return true;
  }
  if (rest.substr(0, 5) == "text/") {
    int stream = -1;
    if (!small_number(rest.substr(5), &stream) || stream < 1 || stream > 255) {
      *why = "unknown command topic";
      return false;
    }
    // Video and audio streams carry coded frames, never texts.
    if (stream < kCameras || stream == 16 || stream == 17) {
      *why = "stream " + std::to_string(stream) + " is no text stream";
      return false;
    }
    if (body.empty() || body.size() > kCommandTextMax) {
      *why = "text must have 1 to 255 bytes";
      return false;
    }
    for (size_t i = 0; i < body.size();) {
      unsigned char c = static_cast<unsigned char>(body[i]);
      // Control bytes are checked before decoding; any other ASCII byte then decodes with length
      // 1.
      if (c < 0x20 || c == 0x7F) {
        *why = "text holds a control character";
        return false;
      }
      size_t n = utf8_length(body, i);
      if (n == 0) {
        *why = "text is no valid UTF-8";
        return false;
      }
      i += n;
    }
    out->kind = Command::kText;
    out->stream = stream;
    out->text.assign(body);
    return true;
  }
  *why = "unknown command topic";
  return false;
}

std::string printable(std::string_view bytes, size_t max) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // A backslash is written as \x5c, so a \x in the output always stands for an escaped byte.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  // The ellipsis marks input cut at max bytes; the output itself can be up to four times max long.
  if (bytes.size() > max) out += "...";
  return out;
}

}  // namespace dv::mqtt
