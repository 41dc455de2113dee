/*
 * Declares every configuration key the settings code knows and the sections that hold them. kTable
 * lists each key's section, its kind (flag, text or number), its limits, its default and the
 * program named with it; some keys also carry a shipped value. kSections maps a (file path,
 * section name) pair to a Section kind, and stream_N sections are mapped by their number instead.
 * find_key, section_kind and section_names answer lookups from these tables, and section_label
 * names a kind for output. The tables are constant, and the only mutable state is the lazily
 * filled pointer array and the name-list buffers.
 */
#include "lib/settings/settings_table.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace dv::cfg {
namespace {

// One- and two-letter aliases keep each kTable row short; they stand only for the Section values
// shown.
constexpr Section C = Section::kCommon;
constexpr Section V = Section::kVideo;
constexpr Section A = Section::kAudio;
constexpr Section T = Section::kText;
constexpr Section S = Section::kSaver;
constexpr Section R = Section::kRsconfig;
constexpr Section M = Section::kSmtpMail;
constexpr Section I = Section::kIm;
constexpr Section G = Section::kGps;
constexpr Section N = Section::kServer;
constexpr Section NS = Section::kNetSetup;
constexpr Section Q = Section::kMqttBridge;
constexpr Section RT = Section::kRtspd;

// find_key treats a non-negative indexed as the highest allowed index, so indexed(k, 3) makes the
// stem match name0 through name3.
constexpr Key indexed(Key k, int8_t last) {
  k.indexed = last;
  return k;
}

// Keys every stream section carries, with the same rule for every kind.
#define DV_STREAM_KEYS(K)                                                                      \
  flag(K, "ON", 0, "memhub").with_shipped("1"),                                                \
      text(K, "type", HUB_DIGEST_TEXT_MAX, nullptr, "memhub"),                                 \
      text(K, "codec", HUB_DIGEST_CODEC_MAX, nullptr, "memhub"),                               \
      text(K, "name", HUB_DIGEST_NAME_MAX, nullptr, "memhub"),                                 \
      text(K, "params", HUB_DIGEST_PARAMS_MAX, "", "memhub"), flag(K, "rmove", 0, "recorder"), \
      number(K, "ACHTUNG", -1, 1, Beyond::kAsIs, 0, "memhub",                                  \
             "any negative value counts as -1, any positive as 1")

// find_key scans this table in order and returns the first row whose section and name match. A
// name may repeat across sections, as with port, h and message, without clashing. The stream-key
// macro adds the same seven rows to the video, audio and text sections.
const Key kTable[] = {
    // [common]
    text(C, "DeviceID", HUB_DIGEST_TEXT_MAX, "VideoServer", "memhub").with_shipped("DeepVault NVR"),
    text(C, "prefix", HUB_DIGEST_TEXT_MAX, "/videodata/", "memhub")
        .with_shipped("/mnt/disc/videodata/"),
    kCommonMemsize,
    kCommonGop,
    text(C, "codepage", HUB_DIGEST_TEXT_MAX, nullptr, "memhub"),

    // [camtap]
    flag(Section::kCamtap, "ntsc", 0, "camtap"),
    flag(Section::kCamtap, "auto_mode", 0, "camtap"),
    text(Section::kCamtap, "nosig", 64, "Camera %d off", "camtap"),
    text(Section::kCamtap, "sig", 64, "Camera %d on", "camtap"),
    kCamtapStatGops,

    // [stream_0] .. [stream_3]
    DV_STREAM_KEYS(V),
    number(V, "width", 16, 2048, Beyond::kRefused, 704, "camtap",
           "camtap codes only a multiple of 16 from 16 to 2048 and stops"),
    number(V, "height", 1, kNoLimit, Beyond::kAsIs, 288, "camtap"),
    number(V, "base_fps", 1, 30, Beyond::kAsIs, 6, "memhub", "clients are told a wrong rate"),
    kVideoFdiv,
    kVideoQuant,
    kVideoBitrate,
    kVideoMinquant,
    kVideoMaxquant,
    flag(V, "bw", 0, "memhub"),
    text(V, "motion_mask", 256, "", "camtap").with_shipped("*"),
    kVideoDval,
    kVideoDrep,
    text(V, "message", 64, "Motion %d", "camtap").with_shipped("*"),
    kVideoDtime,
    flag(V, "rgevt", 0, "recorder"),
    flag(V, "grevt", 0, "recorder"),
    flag(V, "private", 0, "video.qvs"),

    // [stream_16], [stream_17]
    DV_STREAM_KEYS(A),
    kAudioRate,
    number(A, "bits", 4, 4, Beyond::kAsIs, 4, "memhub", "clients are told a wrong sample size"),
    flag(A, "mono", 0, "memhub").with_shipped("1"),
    flag(A, "stereo", 0, "camtap"),
    flag(A, "nosnd", 0, "camtap"),
    number(A, "filt", 0, 63, Beyond::kAsIs, 0, "camtap", "no sound is ever coded"),
    kAudioDval,
    kAudioDrep,
    text(A, "message", 64, "Sound %d", "camtap"),
    kAudioDtime,
    flag(A, "rgevt", 0, "recorder"),
    flag(A, "grevt", 0, "recorder"),

    // Text streams
    DV_STREAM_KEYS(T),
    flag(T, "utf-8", 0, "memhub").with_shipped("1"),
    flag(T, "utf8", 0, "memhub"),
    flag(T, "koi8", 0, "memhub"),
    flag(T, "cp1251", 0, "memhub"),

    // [saver]
    number(S, "prerecord", INT32_MIN, kNoLimit, Beyond::kAsIs, 0, "recorder"),
    kSaverMaxisize,
    text(S, "on_exit", 255, "", "recorder"),
    text(S, "on_error", 255, "", "recorder"),
    flag(S, "disc_safe", 0, "recorder"),
    kSaverSafeStartIval,
    kSaverSafeStopIval,
    text(S, "on_safe_start", 255, "", "recorder"),
    text(S, "on_safe_stop", 255, "", "recorder"),
    flag(S, "round_robin", 1, "diskkeeper"),
    number(S, "usb_extend_mode", 0, 2, Beyond::kAsIs, 0, "diskkeeper"),
    number(S, "max_storage_time", 0, kNoLimit, Beyond::kAsIs, 0, "diskkeeper"),
    number(S, "free_size", 0, kNoLimit, Beyond::kAsIs, 100, "diskkeeper"),
    number(S, "usb_free_size", 0, kNoLimit, Beyond::kAsIs, 100, "diskkeeper"),
    number(S, "interval", 1, kNoLimit, Beyond::kAsIs, 60, "diskkeeper"),
    text(S, "disc", 255, "/mnt/disc", "diskkeeper"),
    text(S, "path", 255, "/mnt/disc/videodata/", "diskkeeper"),
    text(S, "usb_disc", 255, "/mnt/usb", "diskkeeper"),
    text(S, "usb_path", 255, "/mnt/usb/videodata/", "diskkeeper"),
    flag(S, "delete_old_mail", 1, "diskkeeper"),
    text(S, "mail_path", 255, "/mnt/disc/mailstorage/", "diskkeeper"),
    number(S, "max_mail_size", 0, kNoLimit, Beyond::kAsIs, 100, "diskkeeper"),
    number(S, "max_lost_found_time", 0, kNoLimit, Beyond::kAsIs, 30, "diskkeeper"),
    text(S, "lost_found_path", 255, "/mnt/disc/lost+found/", "diskkeeper"),

    // [rsconfig]
    text(R, "device", HUB_DIGEST_TEXT_MAX, "/dev/ttyS2", "serialalarm"),
    number(R, "drep", 1, 255, Beyond::kAsIs, 254, "serialalarm"),
    flag(R, "write_evt", 1, "serialalarm"),
    flag(R, "on_common_event", 0, "serialalarm"),
    text(R, "message_lock_on", 255, "%s - activating", "serialalarm"),
    text(R, "message_lock_off", 255, "%s - deactivating", "serialalarm"),
    indexed(text(R, "name", 255, nullptr, "serialalarm"), 3),
    indexed(flag(R, "lock", 1, "serialalarm"), 3),
    indexed(flag(R, "common", 0, "serialalarm"), 3),
    indexed(flag(R, "rec", 1, "serialalarm"), 3),

    // [smtp_mail]
    text(M, "smtp_to", HUB_DIGEST_TEXT_MAX, nullptr, "postwarden"),
    text(M, "smtp_user", 255, "", "video.qvs"),
    text(M, "smtp_pass", 255, "", "video.qvs"),
    text(M, "subject_template", 1023, nullptr, "postwarden"),
    text(M, "body_template", 1023, nullptr, "postwarden"),
    text(M, "move_sensor", 255, nullptr, "postwarden"),
    text(M, "system_event", 255, nullptr, "postwarden"),
    text(M, "rs_sensor", 255, nullptr, "postwarden"),
    text(M, "rs_name", 255, nullptr, "postwarden"),
    text(M, "op_system", 255, nullptr, "postwarden"),
    text(M, "timer", 255, nullptr, "postwarden"),
    text(M, "charset", 255, "utf-8", "postwarden"),
    text(M, "gbyte_suffix", 255, "GB", "postwarden"),
    text(M, "mbyte_suffix", 255, "MB", "postwarden"),
    text(M, "byte_suffix", 255, "bytes", "postwarden"),
    text(M, "video_stream_dir", 255, "/mnt/disc/tmp/", "postwarden"),
    flag(M, "mail_foto", 0, "postwarden"),
    flag(M, "mail_video", 0, "postwarden"),
    flag(M, "notify_move", 0, "postwarden"),
    flag(M, "notify_event", 0, "postwarden"),
    flag(M, "notify_by_timer", 0, "postwarden"),
    flag(M, "notify_by_rs", 0, "postwarden"),
    indexed(flag(M, "d", 0, "postwarden").with_shipped("1"), 6),
    indexed(flag(M, "h", 0, "postwarden").with_shipped("*"), 23),
    text(M, "send_mail", 255, nullptr, "postwarden"),
    text(M, "send_mail_from", 255, nullptr, "postwarden"),
    text(M, "send_mail_to", 255, nullptr, "postwarden"),
    text(M, "send_mail_througth", 255, nullptr, "postwarden"),

    // [im]
    text(I, "im_host", 255, "", "postwarden"),
    number(I, "im_port", 1, 65535, Beyond::kAsIs, 5222, "postwarden"),
    flag(I, "im_notify_move", 0, "postwarden"),
    flag(I, "im_notify_event", 0, "postwarden"),
    flag(I, "im_notify_by_timer", 0, "postwarden"),
    flag(I, "im_notify_by_rs", 0, "postwarden"),

    // [gps]
    text(G, "port_name", 255, "/dev/usb/tts/0", "gpsread"),
    number(G, "port_baud", 2400, 38400, Beyond::kAsIs, 4800, "gpsread"),
    text(G, "gps_protocol", 255, "GPS_NMEA", "gpsread"),
    flag(G, "check_time", 0, "gpsread"),
    number(G, "time_inaccuracy", 0, kNoLimit, Beyond::kAsIs, 300, "gpsread"),
    flag(G, "text_report", 1, "gpsread"),
    flag(G, "data_report", 1, "gpsread"),
    number(G, "text_stream", 1, 255, Beyond::kAsIs, 132, "gpsread"),
    number(G, "data_stream", 1, 255, Beyond::kAsIs, 133, "gpsread"),
    text(G, "signal_on_msg", 255, nullptr, "gpsread"),
    text(G, "signal_off_msg", 255, nullptr, "gpsread"),
    text(G, "no_signal_msg", 255, nullptr, "gpsread"),
    text(G, "longitude_msg", 255, nullptr, "gpsread"),
    text(G, "latitude_msg", 255, nullptr, "gpsread"),
    text(G, "speed_msg", 255, nullptr, "gpsread"),
    text(G, "direction_msg", 255, nullptr, "gpsread"),
    // [mqttbridge]: defaults that reach a broker on the same machine.
    flag(Q, "enabled", 0, "run-system").with_shipped("1"),
    text(Q, "host", 255, "127.0.0.1", "mqttbridge"),
    number(Q, "port", 1, 65535, Beyond::kDefault, 1883, "mqttbridge"),
    text(Q, "user", 255, nullptr, "mqttbridge"),
    text(Q, "password", 255, nullptr, "mqttbridge"),
    text(Q, "cafile", 255, nullptr, "mqttbridge"),
    text(Q, "certfile", 255, nullptr, "mqttbridge"),
    text(Q, "keyfile", 255, nullptr, "mqttbridge"),
    text(Q, "client_id", 64, "deepvault", "mqttbridge"),
    text(Q, "prefix", 64, "deepvault", "mqttbridge"),
    text(Q, "discovery_prefix", 64, "homeassistant", "mqttbridge"),
    flag(Q, "discovery", 1, "mqttbridge"),
    flag(Q, "retain", 1, "mqttbridge"),
    number(Q, "qos", 0, 2, Beyond::kClamp, 1, "mqttbridge"),
    flag(Q, "commands", 0, "mqttbridge"),
    text(Q, "snapshot_url", 255, nullptr, "mqttbridge")
        .with_shipped("http://127.0.0.1:8080/cgi-bin/snapget?camera=%d&width=352&height=288&"
                      "quality=75"),
    number(Q, "snapshot_period", 0, 86400, Beyond::kClamp, 0, "mqttbridge").with_shipped("60"),
    number(Q, "motion_hold", 1, 3600, Beyond::kClamp, 5, "mqttbridge"),
    number(Q, "backlog", 16, 100000, Beyond::kClamp, 1000, "mqttbridge"),
    // [rtspd]: the RTSP server of the cameras' live video.
    flag(RT, "enabled", 0, "run-system").with_shipped("1"),
    number(RT, "port", 1, 65535, Beyond::kDefault, 8554, "rtspd"),
    number(RT, "maxclients", 1, 1024, Beyond::kDefault, 64, "rtspd"),

    // [video.online], [video.archive], ... and [net.setup]
    number(N, "port", 1, 65535, Beyond::kAsIs, 0, "video.qvs").with_shipped("*"),
    number(N, "maxclients", 0, kNoLimit, Beyond::kAsIs, 10, "video.qvs"),
    flag(N, "ssl", 0, "video.qvs"),
    text(N, "module_type", 255, nullptr, "video.qvs"),
    number(NS, "port", 1, 65535, Beyond::kAsIs, 5054, "video.qvs"),
    number(NS, "maxclients", 0, kNoLimit, Beyond::kAsIs, 10, "video.qvs"),
    flag(NS, "ssl", 0, "video.qvs"),
    text(NS, "module_type", 255, nullptr, "video.qvs"),
    text(NS, "changed_common", 84, nullptr, "video.qvs"),
    text(NS, "changed_net", 84, nullptr, "video.qvs"),
    text(NS, "changed_time", 84, nullptr, "video.qvs"),
    text(NS, "changed_timer", 84, nullptr, "video.qvs"),
    text(NS, "changed_soft", 84, nullptr, "video.qvs"),
    text(NS, "changed_disk", 84, nullptr, "video.qvs"),
    text(NS, "changed_user", 84, nullptr, "video.qvs"),
    text(NS, "reboot_after_change", 84, nullptr, "video.qvs"),

    // /etc/timer.ini
    number(Section::kTimerCommon, "mode", 0, 3, Beyond::kAsIs, 0, "statekeeper",
           "the schedule allows neither recording nor live pictures")
        .with_shipped("3"),
    indexed(flag(Section::kTimerDay, "h", 0, "statekeeper").with_shipped("1"), 23),
};

#undef DV_STREAM_KEYS

// One row of kSections: the file path it belongs to, the section name compared without case, and
// the kind its keys are looked up under.
struct NamedSection {
  const char* file;
  const char* name;
  Section kind;
};

// kTimer is the same path as SCHEDULE_FILE in schedule.h, so the timer rows here describe the file
// schedule_read parses.
constexpr const char* kStreams = HUB_CONFIG_FILE;
constexpr const char* kTimer = "/etc/timer.ini";
constexpr const char* kRsconfig = "/etc/rsconfig.ini";

// The file must match exactly, because "common" is kCommon in the streams file but kTimerCommon in
// the timer file. "rsconfig" is listed in two files with the same kind, and six server names share
// kServer. All seven weekday sections map to kTimerDay, whose h key accepts h0 through h23.
const NamedSection kSections[] = {
    {kStreams, "common", Section::kCommon},
    {kStreams, "camtap", Section::kCamtap},
    {kStreams, "saver", Section::kSaver},
    {kStreams, "rsconfig", Section::kRsconfig},
    {kStreams, "smtp_mail", Section::kSmtpMail},
    {kStreams, "im", Section::kIm},
    {kStreams, "gps", Section::kGps},
    {kStreams, "mqttbridge", Section::kMqttBridge},
    {kStreams, "rtspd", Section::kRtspd},
    {kStreams, "video.online", Section::kServer},
    {kStreams, "video.archive", Section::kServer},
    {kStreams, "video.events", Section::kServer},
    {kStreams, "net.setup", Section::kNetSetup},
    {kStreams, "jpeg.stream", Section::kServer},
    {kStreams, "all.in.one", Section::kServer},
    {kStreams, "all.in.one_custom", Section::kServer},
    {kTimer, "common", Section::kTimerCommon},
    {kTimer, "sunday", Section::kTimerDay},
    {kTimer, "monday", Section::kTimerDay},
    {kTimer, "tuesday", Section::kTimerDay},
    {kTimer, "wednesday", Section::kTimerDay},
    {kTimer, "thursday", Section::kTimerDay},
    {kTimer, "friday", Section::kTimerDay},
    {kTimer, "saturday", Section::kTimerDay},
    {kRsconfig, "rsconfig", Section::kRsconfig},
};

// Case-insensitive comparison, so "DeviceID" and "deviceid" name the same key.
bool same_text(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// "name12" against stem "name" with indices 0..last.
bool indexed_match(const char* key, const char* stem, int last) {
  // The stem is compared without case over its own length only; the rest must be the index.
  const size_t n = std::strlen(stem);
  if (strncasecmp(key, stem, n) != 0) return false;
  const char* digits = key + n;
  // An empty index is rejected, and so is a leading zero unless the index is "0" alone. Example:
  // "h07" fails while "h0" and "H7" pass.
  if (*digits == '\0' || (digits[0] == '0' && digits[1] != '\0')) return false;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  // Example with stem "h" and last 23: "h23" matches and "h24" does not; an index longer than
  // three digits never matches.
  return std::atoi(digits) <= last && std::strlen(digits) <= 3;
}

}  // namespace

// Returns pointers into kTable in table order, with *count set to the number of rows. The array is
// filled on the first call, and later calls return the same array.
const Key* const* all_keys(size_t* count) {
  static const Key* pointers[sizeof kTable / sizeof kTable[0]];
  static bool filled = false;
  if (!filled) {
    for (size_t i = 0; i < sizeof kTable / sizeof kTable[0]; ++i) pointers[i] = &kTable[i];
    filled = true;
  }
  *count = sizeof kTable / sizeof kTable[0];
  return pointers;
}

// Returns the first matching row, or nullptr when the section has no key of that name. Indexed
// rows use indexed_match, and the others use a plain case-insensitive compare.
const Key* find_key(Section s, const char* key) {
  for (const Key& k : kTable) {
    if (k.section != s) continue;
    if (k.indexed >= 0 ? indexed_match(key, k.name, k.indexed) : same_text(k.name, key)) {
      return &k;
    }
  }
  return nullptr;
}

// Returns true with *kind set when the section is known. *stream is -1 for every section except
// stream_N, where it is N.
bool section_kind(const char* file, const char* name, Section* kind, int* stream) {
  *stream = -1;
  // Stream sections exist only in the streams file, and the file path is compared exactly while
  // the "stream_" prefix ignores case.
  if (std::strcmp(file, kStreams) == 0 && strncasecmp(name, "stream_", 7) == 0) {
    const char* digits = name + 7;
    // One to three digits are accepted, and leading zeros are allowed here: "stream_042" is stream
    // 42.
    if (*digits == '\0' || std::strlen(digits) > 3) return false;
    for (const char* p = digits; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return false;
    }
    const int n = std::atoi(digits);
    if (n > 255) return false;
    *stream = n;
    *kind = n <= 3 ? Section::kVideo : (n == 16 || n == 17) ? Section::kAudio : Section::kText;
    return true;
  }
  // Names not of the form stream_N are matched against kSections; no listed name starts with
  // "stream_", so those names never get here.
  for (const NamedSection& s : kSections) {
    if (std::strcmp(s.file, file) == 0 && same_text(s.name, name)) {
      *kind = s.kind;
      return true;
    }
  }
  return false;
}

const char* const* section_names(const char* file) {
  // Three null-terminated lists: slot 0 for the streams file, slot 1 for the timer file, and slot
  // 2 for every other path. Each list has room for all kSections rows plus the terminator.
  static const char* names[3][sizeof kSections / sizeof kSections[0] + 1];
  const int slot = std::strcmp(file, kStreams) == 0 ? 0 : std::strcmp(file, kTimer) == 0 ? 1 : 2;
  size_t n = 0;
  for (const NamedSection& s : kSections) {
    // The list is rebuilt on every call, so a later call for a file in the same slot overwrites
    // what an earlier caller holds. A file with no rows gets a list with only the terminator.
    if (std::strcmp(s.file, file) == 0) names[slot][n++] = s.name;
  }
  names[slot][n] = nullptr;
  return names[slot];
}

const char* const* covered_files() {
  // Null-terminated, in the same order as the files appear in kSections.
  static const char* const files[] = {kStreams, kTimer, kRsconfig, nullptr};
  return files;
}

const char* section_label(Section s) {
  // Stream and server kinds are labelled by what they are, because many section names share each
  // kind. A value outside the listed enumerators falls through to "?".
  switch (s) {
    case Section::kCommon:
      return "common";
    case Section::kCamtap:
      return "camtap";
    case Section::kVideo:
      return "video stream";
    case Section::kAudio:
      return "audio stream";
    case Section::kText:
      return "text stream";
    case Section::kSaver:
      return "saver";
    case Section::kRsconfig:
      return "rsconfig";
    case Section::kSmtpMail:
      return "smtp_mail";
    case Section::kIm:
      return "im";
    case Section::kGps:
      return "gps";
    case Section::kServer:
      return "server role";
    case Section::kNetSetup:
      return "net.setup";
    case Section::kTimerCommon:
      return "timer common";
    case Section::kTimerDay:
      return "timer day";
    case Section::kMqttBridge:
      return "mqttbridge";
    case Section::kRtspd:
      return "rtspd";
  }
  return "?";
}

}  // namespace dv::cfg
