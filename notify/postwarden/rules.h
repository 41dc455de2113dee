// What postwarden reports and how: its settings, the classification of an
// alarm text by the stream that carried it, and the hourly timer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "lib/inistore/ini_store.h"

namespace pw {

// Sources of motion events, in the order they are matched: stream_0 ..
// stream_3, stream_16, stream_17.
inline constexpr int kSourceCount = 6;
inline constexpr int kSourceStreams[kSourceCount] = {0, 1, 2, 3, 16, 17};
inline constexpr int kCameraCount = 4;
// Streams that can have a clip.
inline constexpr int kClipStreams = 16;
// The alarm text of a notice or a descriptor, bytes.
inline constexpr size_t kAlarmTextMax = 255;
// The system event stream.
inline constexpr int kSystemStream = 255;

struct Config {
  std::string deviceid;
  std::string subject_template;
  std::string body_template;  // "\n" pairs already turned into line feeds
  std::string move_sensor, system_event, rs_sensor;
  std::string rs_name, op_system, timer;
  std::string charset;
  std::string gbyte_suffix, mbyte_suffix, byte_suffix;
  std::string smtp_to;
  // Read and kept for remote clients; nothing here depends on them.
  std::string send_mail, send_mail_from, send_mail_to, send_mail_througth;
  std::string video_stream_dir;  // logical, ends with '/'
  bool mail_foto = false, mail_video = false;
  bool notify_move = false, notify_event = false, notify_by_timer = false, notify_by_rs = false;
  uint32_t hour_mask = 0;  // bit h: hour h
  uint8_t day_mask = 0;    // bit 0 Monday .. bit 6 Sunday
  int rs_drep = 254;
  int source_drep[kSourceCount] = {};
  std::string source_name[kSourceCount];
  bool camera_on[kCameraCount] = {};
  std::string im_host;
  int im_port = 0;
  bool im_notify_move = false, im_notify_event = false, im_notify_by_timer = false,
       im_notify_by_rs = false;
  std::string sender;  // from /etc/ssmtp/revaliases
};

// Reads every key (missing texts: "(none)" or the shipped default, missing
// numbers: 0, the event streams as the programs that post on them take
// them). h may be null (all defaults).
void load_config(ConfigHandle* h, Config* c);

// The sender address: the second ':' field of the first line of a
// revaliases text that begins with "root"; empty when there is none.
std::string sender_from_revaliases(const std::string& text);

enum class EventKind { kNone, kSerial, kSystem, kMotion };

struct Event {
  EventKind kind = EventKind::kNone;
  int source = -1;  // index into the sources for motion
  bool mail = false;
  bool im = false;
  std::string description;
  std::string source_name;
};

// Classifies the stream number of an alarm text (compared as bytes): the
// serial alarm stream first, then the system stream, then the sources.
// immediate: a notice (mail_video holds motion and serial mails back for the
// clips); false for a descriptor.
Event classify(const Config& c, int stream, bool immediate);

// The timer's clock: GOP notices bring the time, a selected hour on a
// selected day notifies once, at its first notice.
class TimerClock {
 public:
  void start(time_t now);
  // True when this notice's time begins an hour that is to be reported.
  bool tick(time_t t, uint32_t hour_mask, uint8_t day_mask);

 private:
  uint32_t hour_bit_ = 0;
  uint8_t day_bit_ = 0;
};
// Day bit of a local weekday (0 = Sunday): Monday is bit 0, Sunday bit 6.
inline uint8_t day_bit(int weekday) { return static_cast<uint8_t>(1u << ((weekday + 6) % 7)); }

}  // namespace pw
