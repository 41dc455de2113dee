/*
 * Fills a pw::Config from the hub's ini sections (smtp_mail, common, rsconfig, im and each
 * stream_N), falling back to the settings table's defaults when a key or the whole handle is
 * missing. It also picks the sender address out of revaliases text, maps an event stream to a
 * serial, system or motion Event with its mail and IM choices and wording, and tracks hour changes
 * for the timed report. load_config must run before classify, which compares streams against the
 * drep values it stores. TimerClock::start must run before tick, so that a tick within the
 * starting hour does not fire.
 */
#include "notify/postwarden/rules.h"

#include <vector>

#include "lib/notifydesc/notify_desc.h"
#include "lib/settings/settings_table.h"
#include "notify/postwarden/mail_text.h"

namespace pw {

namespace {

using dv::cfg::Section;

// The default is the table's def_text, or "(none)" when the table has none. A null handle or a
// failed read returns that default. The buffer is zero-filled and one longer than max, so a text
// of max characters still ends in a zero.
std::string get_text(ConfigHandle* h, const char* section, const char* key, size_t max,
                     Section kind) {
  std::string def = "(none)";
  if (const dv::cfg::Key* k = dv::cfg::find_key(kind, key); k != nullptr && k->def_text) {
    def = k->def_text;
  }
  if (h == nullptr) return def;
  std::vector<char> buf(max + 1, '\0');
  if (ConfigGetStr(h, buf.data(), section, key, static_cast<int32_t>(buf.size())) != CONFIG_OK) {
    return def;
  }
  return buf.data();
}

// A null handle or any failed read gives def; a value actually stored as 0 comes back as 0.
int32_t get_int(ConfigHandle* h, const char* section, const char* key, int32_t def) {
  int32_t v = 0;
  if (h == nullptr || ConfigGetInt(h, &v, section, key) != CONFIG_OK) return def;
  return v;
}

// Flags missing from the file take the table's default: off, the days of the
// timed report included (a report needs its days named; the shipped file
// names all seven).
bool get_flag(ConfigHandle* h, const char* section, const char* key, Section kind) {
  const dv::cfg::Key* k = dv::cfg::find_key(kind, key);
  return get_int(h, section, key, k != nullptr ? k->def : 0) != 0;
}

}  // namespace

void load_config(ConfigHandle* h, Config* c) {
  constexpr size_t kText = 255;
  constexpr size_t kTemplate = 1023;
  constexpr size_t kUnit = 12;
  constexpr size_t kFolder = 254;
  const char* m = "smtp_mail";
  const Section M = Section::kSmtpMail;
  c->deviceid = get_text(h, "common", "deviceid", kText, Section::kCommon);
  c->subject_template = get_text(h, m, "subject_template", kTemplate, M);
  c->body_template = load_body_template(get_text(h, m, "body_template", kTemplate, M));
  c->move_sensor = get_text(h, m, "move_sensor", kText, M);
  c->system_event = get_text(h, m, "system_event", kText, M);
  c->rs_sensor = get_text(h, m, "rs_sensor", kText, M);
  c->rs_name = get_text(h, m, "rs_name", kText, M);
  c->op_system = get_text(h, m, "op_system", kText, M);
  c->timer = get_text(h, m, "timer", kText, M);
  c->charset = get_text(h, m, "charset", kText, M);
  c->gbyte_suffix = get_text(h, m, "gbyte_suffix", kUnit, M);
  c->mbyte_suffix = get_text(h, m, "mbyte_suffix", kUnit, M);
  c->byte_suffix = get_text(h, m, "byte_suffix", kUnit, M);
  c->smtp_to = get_text(h, m, "smtp_to", kText, M);
  c->send_mail = get_text(h, m, "send_mail", kText, M);
  c->send_mail_from = get_text(h, m, "send_mail_from", kText, M);
  c->send_mail_to = get_text(h, m, "send_mail_to", kText, M);
  c->send_mail_througth = get_text(h, m, "send_mail_througth", kText, M);
  // The folder as clipsaver takes it from the same text.
  std::string dir = get_text(h, m, "video_stream_dir", kFolder, M);
  // Descriptors are scanned in this folder, and clip names are checked against it before they are
  // opened or removed.
  char folder[kFolder + 2] = {};
  notify_desc_clip_folder(dir.c_str(), folder, sizeof folder);
  c->video_stream_dir = folder;
  c->mail_foto = get_flag(h, m, "mail_foto", M);
  c->mail_video = get_flag(h, m, "mail_video", M);
  c->notify_move = get_flag(h, m, "notify_move", M);
  c->notify_event = get_flag(h, m, "notify_event", M);
  c->notify_by_timer = get_flag(h, m, "notify_by_timer", M);
  c->notify_by_rs = get_flag(h, m, "notify_by_rs", M);
  c->hour_mask = 0;
  // Keys h0 to h23 set bits 0 to 23; for example, h8 and h17 on and the rest off give 0x20100.
  for (int i = 0; i < 24; ++i) {
    std::string key = "h" + std::to_string(i);
    if (get_flag(h, m, key.c_str(), M)) c->hour_mask |= 1u << i;
  }
  c->day_mask = 0;
  for (int i = 0; i < 7; ++i) {
    std::string key = "d" + std::to_string(i);
    if (get_flag(h, m, key.c_str(), M)) c->day_mask |= static_cast<uint8_t>(1u << i);
  }
  // The event streams as their publishers take them (serialalarm, camtap),
  // so that a key left out names the stream the texts really arrive on.
  const dv::cfg::Key* rs = dv::cfg::find_key(Section::kRsconfig, "drep");
  // The fallback is 254 when the table has no drep key for rsconfig.
  c->rs_drep = get_int(h, "rsconfig", "drep", rs != nullptr ? rs->def : 254);
  for (int i = 0; i < kSourceCount; ++i) {
    int stream = kSourceStreams[i];
    std::string sec = "stream_" + std::to_string(stream);
    // Streams below 16 follow the video drep rule and the rest the audio one. A value given in the
    // file goes through apply, and a missing one takes default_for.
    const dv::cfg::Key& k = stream < 16 ? dv::cfg::kVideoDrep : dv::cfg::kAudioDrep;
    int32_t v = 0;
    bool given = h != nullptr && ConfigGetInt(h, &v, sec.c_str(), "drep") == CONFIG_OK;
    c->source_drep[i] = given ? k.apply(v, stream) : k.default_for(stream);
    c->source_name[i] = get_text(h, sec.c_str(), "name", kText, Section::kVideo);
    // Only the first kCameraCount sources carry an ON flag, which take_snapshots reads.
    if (i < kCameraCount) c->camera_on[i] = get_flag(h, sec.c_str(), "ON", Section::kVideo);
  }
  c->im_host = get_text(h, "im", "im_host", kText, Section::kIm);
  c->im_port = get_int(h, "im", "im_port", 0);
  c->im_notify_move = get_flag(h, "im", "im_notify_move", Section::kIm);
  c->im_notify_event = get_flag(h, "im", "im_notify_event", Section::kIm);
  c->im_notify_by_timer = get_flag(h, "im", "im_notify_by_timer", Section::kIm);
  c->im_notify_by_rs = get_flag(h, "im", "im_notify_by_rs", Section::kIm);
}

// Only the first line starting with "root" counts. The address is the text between its first and
// second colon, with trailing CR and spaces removed; "root:A:B" gives "A". A root line with no
// colon gives an empty address, and the lines after it are not looked at.
std::string sender_from_revaliases(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("root", 0) != 0) continue;
    size_t a = line.find(':');
    if (a == std::string::npos) return {};
    size_t b = line.find(':', a + 1);
    std::string addr = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    while (!addr.empty() && (addr.back() == '\r' || addr.back() == ' ')) addr.pop_back();
    return addr;
  }
  return {};
}

// The stream is cut to 8 bits, so the -1 that make_mail passes for an unreadable descriptor
// compares as 255. The serial check comes first, then system, then the sources, and the first
// match wins. With no match, the default Event is returned.
Event classify(const Config& c, int stream, bool immediate) {
  Event e;
  uint8_t s = static_cast<uint8_t>(stream);
  if (s == static_cast<uint8_t>(c.rs_drep)) {
    e.kind = EventKind::kSerial;
    // For a text notice, mail is held back when clips are mailed, because clipsaver's descriptor
    // later brings the same event with its clip through make_mail, which calls this with immediate
    // false.
    e.mail = c.notify_by_rs && !(immediate && c.mail_video);
    e.im = c.im_notify_by_rs;
    e.description = c.rs_sensor;
    e.source_name = c.rs_name;
    return e;
  }
  if (s == kSystemStream) {
    e.kind = EventKind::kSystem;
    e.mail = c.notify_event;
    e.im = c.im_notify_event;
    e.description = c.system_event;
    e.source_name = c.op_system;
    return e;
  }
  for (int i = 0; i < kSourceCount; ++i) {
    if (s == static_cast<uint8_t>(c.source_drep[i])) {
      e.kind = EventKind::kMotion;
      e.source = i;
      e.mail = c.notify_move && !(immediate && c.mail_video);
      e.im = c.im_notify_move;
      e.description = c.move_sensor;
      e.source_name = c.source_name[i];
      return e;
    }
  }
  return e;
}

void TimerClock::start(time_t now) {
  struct tm tm {};
  localtime_r(&now, &tm);
  day_bit_ = day_bit(tm.tm_wday);
  hour_bit_ = 1u << tm.tm_hour;
}

// Fires only when the hour differs from the last one seen, and only if both that hour and the day
// are in the masks. Started at 9:40, a tick at 9:59 stays quiet, while one at 10:00 fires if h10
// and the day are set. A clock set back an hour also counts as a change.
bool TimerClock::tick(time_t t, uint32_t hour_mask, uint8_t day_mask) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return false;
  day_bit_ = day_bit(tm.tm_wday);
  uint32_t hour = 1u << tm.tm_hour;
  if (hour == hour_bit_) return false;
  hour_bit_ = hour;
  return (hour & hour_mask) != 0 && (day_bit_ & day_mask) != 0;
}

}  // namespace pw
