/*
 * Reads and writes the device's network, time and disk settings as flat key/value text for the
 * setup connection. Each Get* function fills a Record, a string map, from system files, command
 * output and the streams ini. It then flattens a fixed key list with flat_of, so every listed key
 * appears even when its source failed. SaveConfig first loads the current record for the chosen
 * group, overlays only the whitelisted keys from the payload and writes every target back, so keys
 * the client leaves out keep their current values. In the network and time paths, a failed source
 * is logged and makes the result -1 while the remaining sources are still tried.
 */
#include "server/setup/setup_settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <vector>

#include "lib/inistore/ini_store.h"
#include "lib/platform/exec.h"
#include "lib/platform/fileio.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "server/setup/setup_exec.h"
#include "server/setup/setup_flat.h"
#include "server/setup/setup_io.h"
#include "server/setup/setup_maintenance.h"

namespace dv::setup {
namespace {

using Record = std::map<std::string, std::string>;

constexpr const char* kCommon = "/etc/sysconfig/networking/common";
constexpr const char* kEth0 = "/etc/sysconfig/networking/ifcfg-eth0";
constexpr const char* kEth1 = "/etc/sysconfig/networking/ifcfg-eth1";
constexpr const char* kResolv = "/etc/resolv.conf";
constexpr const char* kRevaliases = "/etc/ssmtp/revaliases";
// Upper bound in bytes for the escaped SMART body built by smart_text, not counting the two
// surrounding quotes.
constexpr size_t kSmartMax = 8182;

// A plain value file (TZ, time.cfg, cserv): the text alone, replaced whole.
int write_plain(const std::string& path, std::string_view text) {
  // The temporary file is named after the target plus the process id, so two processes replacing
  // the same file use different temporary names.
  std::string real = dv::sys_path(path);
  dv::ReplaceOptions keep;
  keep.keep_mode = true;
  return dv::replace_file(real, real + ".tmp-" + std::to_string(getpid()), text.data(), text.size(),
                          keep);
}

// Caps a value at n bytes, 511 by default, the same bound as the 512-byte buffer ini_str reads
// into; a 600-byte value keeps its first 511 bytes.
std::string cut(std::string_view s, size_t n = 511) { return std::string(s.substr(0, n)); }

// Reads a string of at most 511 bytes plus terminator. On any error it sets *failed and returns
// "". It never clears *failed, so one flag collects the outcome of many reads.
std::string ini_str(ConfigHandle* h, const char* section, const char* key, bool* failed) {
  char buf[512] = {0};
  if (ConfigGetStr(h, buf, section, key, sizeof buf) != CONFIG_OK) {
    *failed = true;
    return "";
  }
  return buf;
}

// Same contract for integers: returns 0 and sets *failed on error. It hands the raw return code to
// code, when given, even on success, so the caller can log the specific error.
int32_t ini_int(ConfigHandle* h, const char* section, const char* key, bool* failed,
                int* code = nullptr) {
  int32_t v = 0;
  int rc = ConfigGetInt(h, &v, section, key);
  if (code != nullptr) *code = rc;
  if (rc != CONFIG_OK) {
    *failed = true;
    return 0;
  }
  return v;
}

// The word after "HWaddr" in an interface's description.
std::string mac_address(const char* iface) {
  std::string out;
  // The status of capture_command is ignored; an interface that is missing or has no HWaddr line
  // gives an empty string.
  capture_command("ifconfig " + std::string(iface) + " 2>/dev/null | grep HWaddr", &out);
  size_t at = out.find("HWaddr");
  if (at == std::string::npos) return "";
  // Skips the six letters of "HWaddr" and takes the next word.
  return first_word(std::string_view(out).substr(at + 6), 511);
}

// For each caption found as caption=value in text, stores the value under its paired key, which
// lets the eth1 file fill the same captions under the ...1 keys. A caption not found leaves any
// earlier record entry as it was; the path argument is not used.
void load_shell_file(const char* path,
                     std::initializer_list<std::pair<const char*, const char*>> caption_to_key,
                     const std::string& text, Record* r) {
  (void)path;
  for (auto [caption, key] : caption_to_key) {
    std::string v;
    if (find_caption(text, '=', caption, &v)) (*r)[key] = cut(v);
  }
}

int load_net(const SettingsContext& c, Record* r, bool* second) {
  int rc = 0;
  std::string text;
  if (ReadTextFile(kCommon, &text)) {
    load_shell_file(kCommon, {{"HOSTNAME", "HOSTNAME"}, {"DOMAINNAME", "DOMAINNAME"}}, text, r);
  } else {
    dv::log_msg("Can't load settings from %s. Using default instead.", kCommon);
    rc = -1;
  }
  if (ReadTextFile(kEth0, &text)) {
    load_shell_file(
        kEth0,
        {{"DHCP", "DHCP"}, {"IPADDR", "IPADDR"}, {"NETMASK", "NETMASK"}, {"GATEWAY", "GATEWAY"}},
        text, r);
  } else {
    dv::log_msg("Can't load settings from %s. Using default instead.", kEth0);
    rc = -1;
  }
  *second = ReadTextFile(kEth1, &text);
  if (*second) {
    load_shell_file(kEth1,
                    {{"DHCP", "DHCP1"},
                     {"IPADDR", "IPADDR1"},
                     {"NETMASK", "NETMASK1"},
                     {"GATEWAY", "GATEWAY1"}},
                    text, r);
  }
  ConfigHandle* h = ConfigOpen(c.config_path.c_str(), 0);
  if (h == nullptr) {
    dv::log_msg("Can't open /etc/streams.ini");
    dv::log_msg("Can't read data from /etc/streams.ini. Using default instead.");
    rc = -1;
  } else {
    bool failed = false;
    (*r)["NET_MAIL"] = ini_str(h, "smtp_mail", "smtp_to", &failed);
    int code = 0;
    // Only this read's error code is logged by name; the other reads just add to failed.
    int32_t foto = ini_int(h, "smtp_mail", "mail_foto", &failed, &code);
    if (code != CONFIG_OK) dv::log_msg("!!! Config error:%s", ConfigError(code));
    (*r)["NET_MAIL_FOTO"] = std::to_string(foto);
    (*r)["NET_SEND_MOVE"] = std::to_string(ini_int(h, "smtp_mail", "notify_move", &failed));
    (*r)["NET_SEND_EVENT"] = std::to_string(ini_int(h, "smtp_mail", "notify_event", &failed));
    (*r)["NET_SEND_TIMER"] = std::to_string(ini_int(h, "smtp_mail", "notify_by_timer", &failed));
    (*r)["NET_SEND_RS_EVENT"] = std::to_string(ini_int(h, "smtp_mail", "notify_by_rs", &failed));
    // Each slot holds the ini value, or 0 where the read failed; join_flags renders them as a
    // quoted comma list.
    int days[7], hours[24];
    for (int i = 0; i < 7; ++i) {
      days[i] = ini_int(h, "smtp_mail", ("d" + std::to_string(i)).c_str(), &failed);
    }
    for (int i = 0; i < 24; ++i) {
      hours[i] = ini_int(h, "smtp_mail", ("h" + std::to_string(i)).c_str(), &failed);
    }
    (*r)["NET_DAY"] = join_flags(days, 7);
    (*r)["NET_TIMER"] = join_flags(hours, 24);
    (*r)["SMTP_LOGIN"] = ini_str(h, "smtp_mail", "smtp_user", &failed);
    (*r)["SMTP_PASSWD"] = ini_str(h, "smtp_mail", "smtp_pass", &failed);
    ConfigClose(h);
    // A failure in any single key marks the whole ini read as failed, but the keys already read
    // stay in the record.
    if (failed) {
      dv::log_msg("Can't read data from /etc/streams.ini. Using default instead.");
      rc = -1;
    }
  }
  if (ReadTextFile(kRevaliases, &text)) {
    // Only the first line counts; a trailing carriage return is dropped so files with CRLF endings
    // parse the same.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
      size_t colon = line.find(':', pos);
      f.push_back(line.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
    // Field 0 is skipped because save_net always writes it as root. For root:F:S:P this gives
    // NET_FROM F, NET_SMTP S and NET_SMTP_PORT P; further fields are ignored.
    if (f.size() > 1) (*r)["NET_FROM"] = cut(f[1]);
    if (f.size() > 2) (*r)["NET_SMTP"] = cut(f[2]);
    if (f.size() > 3) (*r)["NET_SMTP_PORT"] = cut(f[3]);
  } else {
    dv::log_msg("Can't load settings from %s. Using default instead.", kRevaliases);
    rc = -1;
  }
  if (ReadTextFile(kResolv, &text)) {
    int n = 0;
    size_t pos = 0;
    // Stops after the second nameserver line: the first match goes to NAMESERVER1 and the next to
    // NAMESERVER2, and any later ones are left out.
    while (n < 2) {
      size_t lf = text.find('\n', pos);
      std::string_view line = std::string_view(text).substr(
          pos, lf == std::string::npos ? std::string::npos : lf - pos);
      // The keyword must be word 0 of this single line, and the server is taken from word 1.
      if (GetWord(line, 0, 0) == "nameserver") {
        (*r)[n++ == 0 ? "NAMESERVER1" : "NAMESERVER2"] = cut(GetWord(line, 0, 1));
      }
      if (lf == std::string::npos) break;
      pos = lf + 1;
    }
  } else {
    dv::log_msg("Can't load settings from %s. Using default instead.", kResolv);
    rc = -1;
  }
  (*r)["MAC_ADDR"] = mac_address("eth0");
  if (*second) (*r)["MAC_ADDR1"] = mac_address("eth1");
  return rc;
}

// Appends every key in order, with an empty value when the record lacks it, so the output has the
// same keys whatever loaded.
std::string flat_of(const Record& r, std::initializer_list<const char*> keys) {
  std::string out;
  for (const char* k : keys) {
    auto it = r.find(k);
    AppendParam(&out, k, it == r.end() ? "" : it->second);
  }
  return out;
}

// Missing keys yield a reference to one static empty string, so lookups never insert and the
// returned reference stays valid.
const std::string& field(const Record& r, const char* key) {
  static const std::string empty;
  auto it = r.find(key);
  return it == r.end() ? empty : it->second;
}

// Writes the network record back to both interface files, the smtp_mail ini section, the alias
// file and resolv.conf. The save lambda logs and sets rc but does not stop, so every target is
// attempted even after a failure.
int save_net(const SettingsContext& c, const Record& r) {
  int rc = 0;
  auto save = [&](const char* path, const std::string& text, const char* msg) {
    if (WriteBufToFile(path, text) != 0) {
      dv::log_msg(msg, path);
      rc = -1;
    }
  };
  save(kCommon, flat_of(r, {"HOSTNAME", "DOMAINNAME"}), "Can't save settings to %s.");
  save(kEth0, flat_of(r, {"DHCP", "IPADDR", "NETMASK", "GATEWAY"}), "Can't save settings to %s.");
  // eth1 is written only when one of its four values is non-empty. The ...1 keys are renamed back
  // to the plain captions that load_shell_file looks for in that file.
  if (!field(r, "DHCP1").empty() || !field(r, "IPADDR1").empty() || !field(r, "NETMASK1").empty() ||
      !field(r, "GATEWAY1").empty()) {
    Record eth1 = {{"DHCP", field(r, "DHCP1")},
                   {"IPADDR", field(r, "IPADDR1")},
                   {"NETMASK", field(r, "NETMASK1")},
                   {"GATEWAY", field(r, "GATEWAY1")}};
    save(kEth1, flat_of(eth1, {"DHCP", "IPADDR", "NETMASK", "GATEWAY"}),
         "Can't save settings to %s.");
  }
  ConfigHandle* h = ConfigOpen(c.config_path.c_str(), 1);
  if (h == nullptr) {
    dv::log_msg("Can't open /etc/streams.ini");
    dv::log_msg("Can't save data to /etc/streams.ini");
    rc = -1;
  } else {
    bool failed = false;
    auto put_int = [&](const char* key, const std::string& text) {
      // The text goes through text_to_long and is narrowed to 32 bits before writing.
      failed |= ConfigWriteInt(h, "smtp_mail", key, static_cast<int32_t>(text_to_long(text))) !=
                CONFIG_OK;
    };
    put_int("mail_foto", field(r, "NET_MAIL_FOTO"));
    put_int("notify_move", field(r, "NET_SEND_MOVE"));
    put_int("notify_event", field(r, "NET_SEND_EVENT"));
    put_int("notify_by_timer", field(r, "NET_SEND_TIMER"));
    put_int("notify_by_rs", field(r, "NET_SEND_RS_EVENT"));
    failed |=
        ConfigWriteStr(h, "smtp_mail", "smtp_user", field(r, "SMTP_LOGIN").c_str()) != CONFIG_OK;
    failed |=
        ConfigWriteStr(h, "smtp_mail", "smtp_pass", field(r, "SMTP_PASSWD").c_str()) != CONFIG_OK;
    failed |= ConfigWriteStr(h, "smtp_mail", "smtp_to", field(r, "NET_MAIL").c_str()) != CONFIG_OK;
    int days[7], hours[24];
    // Reads one digit every three characters, the layout join_flags produces, so an unchanged
    // NET_DAY or NET_TIMER of single digits round-trips.
    split_flags(field(r, "NET_DAY"), days, 7);
    split_flags(field(r, "NET_TIMER"), hours, 24);
    for (int i = 0; i < 7; ++i) {
      failed |=
          ConfigWriteInt(h, "smtp_mail", ("d" + std::to_string(i)).c_str(), days[i]) != CONFIG_OK;
    }
    for (int i = 0; i < 24; ++i) {
      failed |=
          ConfigWriteInt(h, "smtp_mail", ("h" + std::to_string(i)).c_str(), hours[i]) != CONFIG_OK;
    }
    // A failing close counts as a failed save, like any failing write.
    failed |= ConfigClose(h) != CONFIG_OK;
    if (failed) {
      dv::log_msg("Can't save data to /etc/streams.ini");
      rc = -1;
    }
  }
  // The alias file becomes one line, root:FROM:SMTP:PORT, the layout load_net splits on colons.
  save(kRevaliases,
       "root:" + field(r, "NET_FROM") + ":" + field(r, "NET_SMTP") + ":" +
           field(r, "NET_SMTP_PORT") + "\n",
       "Can't save settings to %s");
  std::string resolv;
  for (const char* k : {"NAMESERVER1", "NAMESERVER2"}) {
    // Empty nameservers are left out; with both empty, resolv.conf is written empty.
    if (!field(r, k).empty()) resolv += "nameserver " + field(r, k) + "\n";
  }
  save(kResolv, resolv, "Can't save settings to %s");
  return rc;
}

// TZ must give a non-empty first word or the load counts as failed. time.cfg and ctime fall back
// to "0" without error when missing, but an existing file with no first word is a failure. cserv
// falls back to "" silently, and USEGPS is always empty.
int load_time(Record* r) {
  int rc = 0;
  std::string text;
  (*r)["TIME_ZONE"] = ReadTextFile("/etc/TZ", &text) ? first_word(text, 500) : "";
  if (field(*r, "TIME_ZONE").empty()) {
    dv::log_msg("Can't load settings from /etc/TZ. Using default instead.");
    rc = -1;
  }
  if (ReadTextFile("/etc/time.cfg", &text)) {
    (*r)["USENTP"] = first_word(text, 511);
    if (field(*r, "USENTP").empty()) {
      dv::log_msg("Can't load settings from /etc/timer.cfg. Using default instead.");
      rc = -1;
    }
  } else {
    (*r)["USENTP"] = "0";
  }
  (*r)["USEGPS"] = "";
  std::string out;
  // The format asks clocktool for a run of digits in the YYYYMMDDhhmmss order that clock_argument
  // checks when the value comes back in a save.
  if (capture_command(dv::command_word("/usr/bin/clocktool") + " -g -f %Y%m%d%H%M%S", &out) != 0) {
    dv::log_msg("Can't execute a command '/usr/bin/clocktool'. Using default instead.");
    rc = -1;
  } else {
    (*r)["YYYYMMDDHHMMSS"] = first_word(out, 511);
  }
  if (ReadTextFile("/etc/ctime", &text)) {
    (*r)["TIME_CORR"] = first_word(text, 511);
    if (field(*r, "TIME_CORR").empty()) {
      dv::log_msg("Can't load settings from /etc/ctime. Using default instead.");
      rc = -1;
    }
  } else {
    (*r)["TIME_CORR"] = "0";
  }
  (*r)["TIME_SERVER"] = ReadTextFile("/etc/cserv", &text) ? first_word(text, 511) : "";
  return rc;
}

// An empty YYYYMMDDHHMMSS leaves the clock alone, so a save can change the zone or server without
// setting the time.
int save_time(const SettingsContext& c, const Record& r) {
  int rc = 0;
  if (write_plain("/etc/TZ", field(r, "TIME_ZONE")) != 0) {
    dv::log_msg("Can't save settings to /etc/TZ.");
    rc = -1;
  }
  if (write_plain("/etc/time.cfg", field(r, "USENTP")) != 0) {
    dv::log_msg("Can't save settings to /etc/time.cfg.");
    rc = -1;
  }
  const std::string& stamp = field(r, "YYYYMMDDHHMMSS");
  if (!stamp.empty()) {
    std::string when;
    if (!clock_argument(stamp, &when)) {
      dv::log_msg("Refused a clock value that is not 14 digits.");
      rc = -1;
    } else {
      // Adds the seconds since the command arrived plus three; a command that came in 5 seconds
      // ago gives an offset of 8.
      long offset = static_cast<long>(time(nullptr) - c.command_time) + 3;
      dv::log_msg("set time: %s + offset %ld sec", when.c_str(), offset);
      // The date goes to the script as one argument, never through a shell.
      if (run_program({dv::sys_path("/sbin/settime.sh"), when, std::to_string(offset)}) < 0) {
        dv::log_msg("Can't execute a command '/sbin/settime.sh'.");
        rc = -1;
      }
    }
  }
  if (write_plain("/etc/cserv", field(r, "TIME_SERVER")) != 0) {
    dv::log_msg("Can't save settings to /etc/cserv.");
    rc = -1;
  }
  // load_time never sets NTP_SYNC, so only a payload value of exactly "1" runs the sync; its
  // failure is logged but does not change the result.
  if (field(r, "NTP_SYNC") == "1" &&
      run_command(dv::command_word("/sbin/timesync.sh") + " 1>/dev/null 2>/dev/null") != 0) {
    dv::log_msg("Can't execute a command '/sbin/timesync.sh'.");
  }
  return rc;
}

// "df -h PATH": size, used and free of its second line.
void disc_usage(const char* path, Record* r, const char* size, const char* used,
                const char* free_key) {
  // Words 1 to 3 of the second output line become size, used and free.
  std::string out;
  capture_command("df -h " + dv::shell_quote(path) + " 2>/dev/null", &out);
  (*r)[size] = cut(GetWord(out, 1, 1));
  (*r)[used] = cut(GetWord(out, 1, 2));
  (*r)[free_key] = cut(GetWord(out, 1, 3));
}

// Oldest and newest recorded times of an archive folder (each line with its
// line feed; a line of 502 bytes or more is left out).
void archive_span(const char* folder, Record* r, const char* start, const char* end) {
  std::string out;
  capture_command(dv::command_word("/bin/arcspan") + " -b '' -e '' -d " + dv::shell_quote(folder) +
                      " 2>/dev/null",
                  &out);
  size_t pos = 0;
  for (const char* key : {start, end}) {
    if (pos >= out.size()) break;
    size_t lf = out.find('\n', pos);
    size_t stop = lf == std::string::npos ? out.size() : lf + 1;
    if (stop - pos < 502) (*r)[key] = out.substr(pos, stop - pos);
    pos = stop;
  }
}

// When the log file cannot be read, runs the SMART script once and reads again; the script's
// status is ignored and only the second read decides.
bool read_smart(const char* path, std::string* text) {
  if (ReadTextFile(path, text)) return true;
  run_command(dv::command_word("/sbin/smartinfo.sh") + " 1>/dev/null 2>/dev/null");
  return ReadTextFile(path, text);
}

// Collects disk, USB and uptime status. It always returns 0, so read failures show only as empty,
// default or logged values.
int load_disk(const SettingsContext& c, Record* r) {
  std::string text;
  int plugged = 0;
  if (ReadTextFile("/proc/partitions", &text)) {
    size_t pos = 0;
    // Counts occurrences of the disc device name; only whether the count is above zero is kept.
    while ((pos = text.find("ide/host0/bus0/target0/lun0/disc", pos)) != std::string::npos) {
      ++plugged;
      ++pos;
    }
  }
  (*r)["DISK_IS_PLUGGED"] = plugged > 0 ? "1" : "0";
  capture_command("mount 2>/dev/null", &text);
  (*r)["DISK_IS_MOUNTED"] = text.find("/mnt/disc") != std::string::npos ? "1" : "0";
  capture_command(
      dv::command_word("/sbin/hdparm") + " -I /dev/ide/host0/bus0/target0/lun0/disc 2>/dev/null",
      &text);
  for (auto [cap, key] :
       {std::pair{"Model Number", "DISK_NAME"}, std::pair{"Serial Number", "DISK_SERIAL"},
        std::pair{"Firmware Revision", "DISK_FW"}}) {
    std::string v;
    if (find_caption(text, ':', cap, &v)) (*r)[key] = cut(v);
  }
  disc_usage("/mnt/disc", r, "DISK_SIZE", "DISK_USED", "DISK_FREE");
  archive_span("/mnt/disc/videodata/", r, "DISK_RSTART", "DISK_REND");
  ConfigHandle* h = ConfigOpen(c.config_path.c_str(), 0);
  if (h == nullptr) dv::log_msg("Can't open /etc/streams.ini");
  bool failed = false;
  // Without an ini handle every saver value reads as "0"; with one, a failed read also yields 0.
  auto saver = [&](const char* key) {
    return h == nullptr ? std::string("0") : std::to_string(ini_int(h, "saver", key, &failed));
  };
  (*r)["DISK_CYCLE"] = saver("round_robin");
  (*r)["DISK_SAFE"] = saver("disc_safe");
  (*r)["FLASH_WRITE_TYPE"] = saver("usb_extend_mode");
  (*r)["MAX_STORAGE_TIME"] = saver("max_storage_time");
  if (h != nullptr) ConfigClose(h);
  if (read_smart("/tmp/smart.log", &text)) {
    for (auto [cap, key] :
         {std::pair{"MAXTEMP", "DISK_MAX_TEMP"}, std::pair{"MAXDATE", "DISK_MAX_TEMP_DATE"},
          std::pair{"MINTEMP", "DISK_MIN_TEMP"}, std::pair{"MINDATE", "DISK_MIN_TEMP_DATE"}}) {
      std::string v;
      if (find_caption(text, '=', cap, &v)) (*r)[key] = cut(v);
    }
  } else {
    dv::log_msg(
        "Can't get SMART parameters from /usr/local/log/smart.log, even with executing "
        "/sbin/smartinfo.sh 2>/dev/null");
  }
  if (read_smart("/tmp/smart_full.log", &text)) {
    bool was_cut = false;
    (*r)["DISK_SMART_INFO_LARGE"] = smart_text(text, &was_cut);
    if (was_cut) dv::log_msg("Not enough buffer length for smart data!");
  } else {
    dv::log_msg(
        "Can't get SMART parameters from /usr/local/log/smart_full.log, even with executing "
        "/sbin/smartinfo.sh 2>/dev/null");
  }
  long count = 0, bytes = 0;
  const std::string queue = dv::sys_path("/mnt/disc/mailstorage");
  if (DIR* d = opendir(queue.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skips every name starting with a dot, which covers . and .. as well as hidden files.
      if (e->d_name[0] == '.') continue;
      ++count;
      struct stat st;
      // An entry whose stat fails is still counted but adds no bytes.
      if (stat((queue + "/" + e->d_name).c_str(), &st) == 0) bytes += static_cast<long>(st.st_size);
    }
    closedir(d);
  }
  (*r)["DISK_EMAIL_CNT"] = std::to_string(count);
  (*r)["DISK_EMAIL_SIZE"] = std::to_string(bytes);
  if (ReadTextFile("/proc/scsi/usb-storage-0/0", &text)) {
    for (auto [cap, key] :
         {std::pair{"Vendor", "USB_DISK_VENDOR"}, std::pair{"Serial Number", "USB_DISK_NUMBER"}}) {
      std::string v;
      if (find_caption(text, ':', cap, &v)) (*r)[key] = cut(v);
    }
  }
  disc_usage("/mnt/usb", r, "USB_DISK_SIZE", "USB_DISK_USED", "USB_DISK_FREE");
  archive_span("/mnt/usb/videodata/", r, "USB_DISK_RSTART", "USB_DISK_REND");
  (*r)["UPTIME"] = ReadTextFile("/proc/uptime", &text) ? first_word(text, 30) : "";
  return 0;
}

// Writes only the saver section. Returns -1 if the ini cannot be opened, or if any write or the
// close fails.
int save_disk(const SettingsContext& c, const Record& r) {
  ConfigHandle* h = ConfigOpen(c.config_path.c_str(), 1);
  if (h == nullptr) {
    dv::log_msg("Can't open /etc/streams.ini");
    return -1;
  }
  bool failed = false;
  // Only the exact text "1" enables a flag; "yes", "2" or an empty value all write 0.
  auto flag = [&](const char* key) { return field(r, key) == "1" ? 1 : 0; };
  auto unsigned_of = [&](const char* key) {
    // Narrows through uint32_t to int32_t, keeping the low 32 bits: when text_to_long yields
    // 4294967295, the ini stores -1.
    return static_cast<int32_t>(static_cast<uint32_t>(text_to_long(field(r, key))));
  };
  failed |= ConfigWriteInt(h, "saver", "round_robin", flag("DISK_CYCLE")) != CONFIG_OK;
  failed |=
      ConfigWriteInt(h, "saver", "usb_extend_mode", unsigned_of("FLASH_WRITE_TYPE")) != CONFIG_OK;
  failed |=
      ConfigWriteInt(h, "saver", "max_storage_time", unsigned_of("MAX_STORAGE_TIME")) != CONFIG_OK;
  failed |= ConfigWriteInt(h, "saver", "disc_safe", flag("DISK_SAFE")) != CONFIG_OK;
  failed |= ConfigClose(h) != CONFIG_OK;
  if (failed) {
    dv::log_msg("Can't write data to /etc/streams.ini");
    return -1;
  }
  return 0;
}

// Whitelist of payload keys for SaveConfig code 1. MAC_ADDR and MAC_ADDR1 are absent, so a save
// cannot change them.
const char* const kNetKeys[] = {
    "HOSTNAME",          "DOMAINNAME",    "DHCP",          "IPADDR",         "NETMASK",
    "GATEWAY",           "DHCP1",         "IPADDR1",       "NETMASK1",       "GATEWAY1",
    "NAMESERVER1",       "NAMESERVER2",   "NET_MAIL",      "NET_MAIL_FOTO",  "NET_SMTP",
    "NET_FROM",          "NET_SMTP_PORT", "NET_SEND_MOVE", "NET_SEND_EVENT", "NET_SEND_TIMER",
    "NET_SEND_RS_EVENT", "NET_TIMER",     "NET_DAY",       "SMTP_LOGIN",     "SMTP_PASSWD"};
// Whitelist for code 2. NTP_SYNC only triggers a sync in save_time and is never stored.
const char* const kTimeKeys[] = {"TIME_ZONE", "USENTP",      "USEGPS",  "YYYYMMDDHHMMSS",
                                 "TIME_CORR", "TIME_SERVER", "NTP_SYNC"};
// Whitelist for code 6, matching the four saver keys save_disk writes.
const char* const kDiskKeys[] = {"DISK_CYCLE", "DISK_SAFE", "FLASH_WRITE_TYPE", "MAX_STORAGE_TIME"};

// Overlays only the listed keys from the parsed payload onto the record; others are dropped. If
// the parsed result repeats a key, the later entry wins.
template <size_t N>
void take_known(std::string_view payload, const char* const (&known)[N], Record* r) {
  for (auto& [key, value] : parse_flat_settings(payload)) {
    for (const char* k : known) {
      if (key == k) (*r)[key] = value;
    }
  }
}

}  // namespace

// Renders values as a single-quoted comma list: {1, 0, 1} gives '1, 0, 1', and n of 0 gives ''.
std::string join_flags(const int* values, int n) {
  std::string out = "'";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "'";
}

// Strips quotes, then reads the single character at offsets 0, 3, 6 and so on, so '1, 0, 1'
// becomes 1, 0, 1. Offsets past the end give 0, so an empty string zeroes all n values.
void split_flags(std::string_view text, int* values, int n) {
  std::string t = StrTrimQuotes(text);
  for (int i = 0; i < n; ++i) {
    size_t at = static_cast<size_t>(3 * i);
    values[i] = at < t.size() ? static_cast<int>(text_to_long(t.substr(at, 1))) : 0;
  }
}

// Escapes line feeds and tabs as two-character sequences and stops before the body would pass
// kSmartMax bytes, setting *cut_off. An escape that would cross the limit is dropped whole, and
// the result is wrapped in double quotes.
std::string smart_text(std::string_view log, bool* cut_off) {
  std::string body;
  *cut_off = false;
  for (char c : log) {
    const char* piece = c == '\n' ? "\\n" : c == '\t' ? "\\t" : nullptr;
    size_t len = piece != nullptr ? 2 : 1;
    if (body.size() + len > kSmartMax) {
      *cut_off = true;
      break;
    }
    if (piece != nullptr) {
      body += piece;
    } else {
      body += c;
    }
  }
  return "\"" + body + "\"";
}

// Accepts exactly 14 ASCII digits, YYYYMMDDhhmmss, and rewrites them as DD/MM/YYYY hh:mm:ss.
// Anything else returns false and leaves *out untouched.
bool clock_argument(std::string_view d, std::string* out) {
  if (d.size() != 14) return false;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
  }
  *out = std::string(d.substr(6, 2)) + "/" + std::string(d.substr(4, 2)) + "/" +
         std::string(d.substr(0, 4)) + " " + std::string(d.substr(8, 2)) + ":" +
         std::string(d.substr(10, 2)) + ":" + std::string(d.substr(12, 2));
  return true;
}

// The eth0 keys are always sent; the eth1 block, with MAC_ADDR1, follows only when ifcfg-eth1 was
// readable.
int GetNetConfig(const SettingsContext& c, std::string* out) {
  Record r;
  bool second = false;
  int rc = load_net(c, &r, &second);
  *out = flat_of(
      r, {"HOSTNAME",       "NAMESERVER1",       "NAMESERVER2",   "DOMAINNAME",    "DHCP",
          "IPADDR",         "NETMASK",           "GATEWAY",       "NET_MAIL",      "NET_MAIL_FOTO",
          "NET_SMTP",       "NET_FROM",          "NET_SMTP_PORT", "NET_SEND_MOVE", "NET_SEND_EVENT",
          "NET_SEND_TIMER", "NET_SEND_RS_EVENT", "NET_TIMER",     "NET_DAY",       "SMTP_LOGIN",
          "SMTP_PASSWD",    "MAC_ADDR"});
  if (second) *out += flat_of(r, {"DHCP1", "IPADDR1", "NETMASK1", "GATEWAY1", "MAC_ADDR1"});
  return rc;
}

// NTP_SYNC is not part of the reply.
int GetTimeConfig(const SettingsContext& c, std::string* out) {
  (void)c;
  Record r;
  int rc = load_time(&r);
  *out =
      flat_of(r, {"TIME_ZONE", "USENTP", "USEGPS", "YYYYMMDDHHMMSS", "TIME_CORR", "TIME_SERVER"});
  return rc;
}

int GetDiskConfig(const SettingsContext& c, std::string* out) {
  Record r;
  int rc = load_disk(c, &r);
  *out = flat_of(r, {"DISK_IS_PLUGGED",
                     "DISK_IS_MOUNTED",
                     "DISK_NAME",
                     "DISK_SERIAL",
                     "DISK_FW",
                     "DISK_SIZE",
                     "DISK_USED",
                     "DISK_FREE",
                     "DISK_RSTART",
                     "DISK_REND",
                     "DISK_CYCLE",
                     "DISK_SAFE",
                     "DISK_MAX_TEMP",
                     "DISK_MAX_TEMP_DATE",
                     "DISK_MIN_TEMP",
                     "DISK_MIN_TEMP_DATE",
                     "DISK_SMART_INFO_LARGE",
                     "DISK_EMAIL_CNT",
                     "DISK_EMAIL_SIZE",
                     "FLASH_WRITE_TYPE",
                     "MAX_STORAGE_TIME",
                     "USB_DISK_VENDOR",
                     "USB_DISK_NUMBER",
                     "USB_DISK_SIZE",
                     "USB_DISK_USED",
                     "USB_DISK_FREE",
                     "USB_DISK_RSTART",
                     "USB_DISK_REND",
                     "UPTIME"});
  return rc;
}

// Codes 1 and 2 load the current values first, so keys missing from the payload are written back
// unchanged. Their load result is ignored, so a partly failed load still saves. Unknown codes
// return -1.
int SaveConfig(const SettingsContext& c, std::string_view payload, int code) {
  Record r;
  bool second = false;
  switch (code) {
    case 1:
      load_net(c, &r, &second);
      take_known(payload, kNetKeys, &r);
      return save_net(c, r);
    case 2:
      load_time(&r);
      take_known(payload, kTimeKeys, &r);
      return save_time(c, r);
    case 5:
      return DeletePackages(payload);
    case 6: {
      // The disc file gets the payload up to the first NUL byte, or all of it if there is none;
      // take_known below still parses the whole payload.
      size_t nul = payload.find('\0');
      if (WriteBufToFileIncl0("/mnt/disc/disc.config", payload.substr(0, nul)) != 0) {
        // The disc may be missing; the settings below still count.
      }
      take_known(payload, kDiskKeys, &r);
      return save_disk(c, r);
    }
    default:
      return -1;
  }
}

}  // namespace dv::setup
