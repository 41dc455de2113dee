// What mqttbridge tells a home-automation system and what it takes from it,
// as plain topics and payloads: no broker, no queues, so that every rule can
// be tested on its own and the command parser can be fuzzed.
//
// One topic tree under the prefix (default "deepvault"):
//   <p>/availability              online | offline (the broker's last will)
//   <p>/camera/<N>/motion         {"state":"on","level":42}
//   <p>/camera/<N>/signal         {"state":"ok"} | {"state":"lost"}
//   <p>/camera/<N>/recording      {"state":"continuous"|"event"|"off"}
//                                 ("off" whatever the schedule says while the
//                                 recorder is not recording, below)
//   <p>/recorder                  {"state":"recording"} |
//                                 {"state":"not recording","reason":"no place at the hub"}
//                                 (the recorder's own word, /var/run/recorder.recstate;
//                                 reason "stopped" once it has ended)
//   <p>/camera/<N>/info           {"snapshot_url":"..."}
//   <p>/camera/<N>/image          a JPEG snapshot (with snapshot_period)
//   <p>/audio/<N>/sound           {"state":"on","level":12}   (N 0 left, 1 right)
//   <p>/alarm/<N>/state           {"state":"on"|"off"}         (N 1..4)
//   <p>/event/state               {"state":"on"|"off"}         (the general event)
//   <p>/gps/state                 {"fix":true,"text":"..."}
//   <p>/gps/position              {"text":"..."}
//   <p>/text/<S>                  {"stream":S,"text":"..."}    (not retained)
//   <p>/system                    {"disc_free_mb":N,"disc_total_mb":N,"set":"0000002a"}
// Commands (only when switched on):
//   <p>/command/camera/<N>/record ON | OFF
//   <p>/command/text/<S>          the text itself
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dv::mqtt {

constexpr int kCameras = 4;
constexpr int kAlarmInputs = 4;
constexpr int kAudioChannels = 2;
constexpr size_t kCommandTextMax = 255;

struct Message {
  std::string topic;
  std::string payload;
  bool retain = true;
};

// JSON string contents for any bytes: quotes, backslashes and control bytes
// escaped, bytes that are no valid UTF-8 replaced by U+FFFD.
std::string json_escape(std::string_view text);

// A text as it arrives in a hub payload: up to the first NUL, at most n bytes.
std::string payload_text(const uint8_t* p, size_t n);

// "Camera %d off" with the first %d replaced by number, as camtap builds its
// texts (only the first %d, at most max characters: camtap keeps 64).
std::string format_number(std::string_view pattern, int number, size_t max = 64);
// "%s - activating" with every %s replaced by name and %% by %, as the
// serial alarm program builds its texts.
std::string format_name(std::string_view pattern, std::string_view name);

Message availability(const std::string& prefix, bool online);
Message motion(const std::string& prefix, int camera, bool on, int level);
Message sound(const std::string& prefix, int channel, bool on, int level);
Message signal(const std::string& prefix, int camera, bool present);
enum class Recording { kOff, kContinuous, kEvent };
const char* recording_word(Recording r);
Message recording(const std::string& prefix, int camera, Recording r);
Message recorder_state(const std::string& prefix, bool recording, const std::string& reason);
Message alarm_input(const std::string& prefix, int input, bool on);  // input 1..4
Message general_event(const std::string& prefix, bool on);
Message gps_state(const std::string& prefix, bool fix, std::string_view text);
Message gps_position(const std::string& prefix, std::string_view text);
Message text_posted(const std::string& prefix, int stream, std::string_view text);
std::string image_topic(const std::string& prefix, int camera);
Message system_info(const std::string& prefix, uint64_t free_mb, uint64_t total_mb,
                    const std::string& set);

// Home Assistant discovery for one camera: binary sensors for motion and
// signal, a sensor for the recording state. With present false the same
// topics with empty payloads, which remove the entities again. With a
// snapshot_url (%d = camera number) the camera's <p>/camera/<N>/info carries
// {"snapshot_url":"..."}, shown as the motion entity's attributes.
// With images, also a camera entity showing <p>/camera/<N>/image.
struct DiscoveryNames {
  std::string prefix;            // our topic tree
  std::string discovery_prefix;  // "homeassistant"
  std::string node_id;           // the client id, for unique ids
  std::string snapshot_url;
  bool images = false;
};
std::vector<Message> camera_discovery(const DiscoveryNames& n, int camera, bool present);
// The entities that do not belong to a camera: alarm inputs, the general
// event, sound, disc space.
std::vector<Message> device_discovery(const DiscoveryNames& n);

// A command taken from the broker.
struct Command {
  enum Kind { kNone, kRecord, kText } kind = kNone;
  int camera = -1;   // kRecord: 0..3
  bool on = false;   // kRecord
  int stream = -1;   // kText: a text stream
  std::string text;  // kText
};

// Checks a command strictly: the topic must be one of the command topics
// under prefix with a number in range and nothing else, a record payload
// exactly ON or OFF, a text 1..255 bytes of valid UTF-8 without control
// characters. Returns true with *out filled, or false with *why saying what
// was refused. active_cameras: bit N for camera N switched on.
bool parse_command(const std::string& prefix, std::string_view topic, const void* payload,
                   size_t payload_len, unsigned active_cameras, Command* out, std::string* why);

// The subscription for the commands.
std::string command_filter(const std::string& prefix);

// Printable form of outside bytes for a log line (at most max bytes kept).
std::string printable(std::string_view bytes, size_t max = 64);

}  // namespace dv::mqtt
