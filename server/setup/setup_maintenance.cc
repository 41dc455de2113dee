/*
 * Carries out the setup service's maintenance requests by driving files and outside programs. It
 * lists the optional packages as numbered flat parameters, removes and installs packages, and
 * passes camera picture values to a tuning tool. It also writes a disc-format marker and reboots,
 * runs a USB format in the background, and queues a test mail. Apart from UsbFormat, which keeps
 * its running command between calls, the entry points hold no state. The connection code sends
 * most answers from their results, but InstallPackage answers on the connection it is given.
 * Programs get separate argument words through run_program, or a shell line through run_command
 * where redirection is needed.
 */
#include "server/setup/setup_maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "lib/inistore/ini_store.h"
#include "lib/platform/exec.h"
#include "lib/platform/fileio.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "server/setup/setup_flat.h"
#include "server/setup/setup_io.h"

namespace dv::setup {
namespace {

constexpr const char* kPackageInfo = "/var/lib/ipkg/info";
constexpr const char* kPackageFile = "/var/tmp/file.ipk";
constexpr const char* kInstallLog = "/var/install.log";
constexpr const char* kMailQueue = "/mnt/disc/mailstorage";

// Finds the "kelm=" word on the kernel command line and returns its value up to the next space,
// tab or line end, e.g. "ro kelm=abc quiet" gives "abc". An unreadable command line or no such
// word gives an empty string.
std::string kelm_version() {
  std::string cmdline;
  if (!ReadTextFile("/proc/cmdline", &cmdline)) return "";
  // Only the first 1023 bytes are searched, and the value is later cut to 30 characters.
  cmdline.resize(std::min<size_t>(cmdline.size(), 1023));
  size_t at = cmdline.find("kelm=");
  if (at == std::string::npos) return "";
  // 5 is the length of "kelm=", so at now points at the value's first byte.
  at += 5;
  size_t end = cmdline.find_first_of(" \t\n", at);
  // With no separator after it, the value runs to the end of the text.
  std::string v = cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return v.substr(0, 30);
}

// Reads one INI string into a 96-byte buffer. A null handle or a failed lookup gives the literal
// "(none)", which then goes into the mail as it is.
std::string ini_text(ConfigHandle* h, const char* section, const char* key) {
  char buf[96] = {0};
  if (h == nullptr || ConfigGetStr(h, buf, section, key, sizeof buf) != CONFIG_OK) return "(none)";
  return buf;
}

}  // namespace

// Accepts a non-empty name made only of ASCII letters, digits and . + _ -, not starting with '-'.
// For example "foo-bar_1.2" passes, while "-rf" and "a b" fail.
bool package_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '+' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return name[0] != '-';  // never taken for an option
}

// Builds the listing as PACKAGES=<count>, then entry 1 fixed to kelm with the kernel-reported
// value, then entries from 2 on for the optional packages in name order. A package counts as
// optional when the info directory holds <name>.is_opt, and its fields come from <name>.control.
// Always returns 0.
int LoadAndPrepareSoftConfig(std::string* out) {
  out->clear();
  DIR* d = opendir(dv::sys_path(kPackageInfo).c_str());
  std::vector<std::string> names;
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The name must be longer than the 7-byte suffix and must not start with a dot, so a bare
      // ".is_opt" and hidden files are skipped.
      if (n.size() > 7 && n.compare(n.size() - 7, 7, ".is_opt") == 0 && n[0] != '.') {
        names.push_back(n.substr(0, n.size() - 7));
      }
    }
    closedir(d);
  }
  // Sorting fixes the numbering, so the same set of packages lists in the same order on every
  // request.
  std::sort(names.begin(), names.end());
  std::string packages;
  // Starts at 1 for the fixed kelm entry, and each readable control file adds one. Three readable
  // packages give PACKAGES=4 and numbers 2 to 4.
  int count = 1;
  for (const std::string& n : names) {
    std::string control;
    // A package whose control file can't be read takes no number, so the numbers stay contiguous.
    if (!ReadTextFile(std::string(kPackageInfo) + "/" + n + ".control", &control)) continue;
    ++count;
    std::string v;
    const std::string num = std::to_string(count);
    for (auto [cap, key] :
         {std::pair{"Package", "PACKAGE_NAME_"}, std::pair{"Version", "PACKAGE_VER_"},
          std::pair{"Description", "PACKAGE_DESC_"}, std::pair{"Priority", "PACKAGE_PRIORITY_"}}) {
      // A missing caption yields an empty value rather than the previous field's value. Each value
      // is cut to 511 bytes.
      if (!find_caption(control, ':', cap, &v)) v.clear();
      AppendParam(&packages, std::string(key) + num, v.substr(0, 511));
    }
  }
  // A missing value is only logged; entry 1 is still listed, with an empty version.
  std::string kelm = kelm_version();
  if (kelm.empty()) dv::log_msg("Can't get kelm version");
  AppendParam(out, "PACKAGES", std::to_string(count));
  AppendParam(out, "PACKAGE_NAME_1", "kelm");
  AppendParam(out, "PACKAGE_VER_1", kelm);
  AppendParam(out, "PACKAGE_DESC_1", "Zarn3 Monitor");
  AppendParam(out, "PACKAGE_PRIORITY_1", "required");
  *out += packages;
  return 0;
}

// Removes each package named in a PACKAGE_DELETE line, in payload order, and ignores other keys. A
// refused name sets the result to -1, but later names are still handled. The remover's own outcome
// is not checked.
int DeletePackages(std::string_view payload) {
  int rc = 0;
  for (auto& [key, name] : parse_flat_settings(payload)) {
    if (key != "PACKAGE_DELETE") continue;
    if (!package_name_ok(name)) {
      dv::log_msg("Refused a package name: not only letters, digits and . + _ -");
      rc = -1;
      continue;
    }
    dv::log_msg("Deleting package: %s",
                ("ipkg remove " + name + " 2>/dev/null 1>/dev/null").c_str());
    // The name goes in as its own argument word, so no shell reads it.
    run_program({"ipkg", "remove", name});
  }
  return rc;
}

// Writes the payload to a fixed package file, runs the upgrade script on it with a 600-second
// limit, and answers on c itself. Success means the script left no install log; any log makes the
// result -1, and non-empty log text goes to the client with the error answer.
int InstallPackage(const Conn& c, std::string_view payload) {
  if (WriteBufToFileIncl0(kPackageFile, payload) != 0) {
    SendAnswer(c, "", kAnswerError);
    return -1;
  }
  // The old log is removed before the run, so only this run's complaints are judged.
  const std::string log = dv::sys_path(kInstallLog);
  ::unlink(log.c_str());
  run_program({dv::sys_path("/sbin/nsupgrade.sh"), kPackageFile}, 600);
  // The installer's complaints, if any, decide the answer. The package file
  // and the log are gone before the answer goes out, so that a client that
  // has its answer sees the device as it stays.
  int type = kAnswerOk;
  std::string text;
  bool with_text = false;
  int rc = 0;
  // Any log means -1 for the return value, but the answer stays OK when the log reads back empty.
  if (access(log.c_str(), F_OK) == 0) {
    rc = -1;
    // A log that exists but can't be read gives an error answer without text.
    if (!ReadTextFile(kInstallLog, &text)) {
      type = kAnswerError;
    } else if (!text.empty()) {
      type = kAnswerError;
      with_text = true;
    }
    ::unlink(log.c_str());
  }
  ::unlink(dv::sys_path(kPackageFile).c_str());
  SendAnswer(c, "", type, with_text ? text.c_str() : nullptr);
  return rc;
}

// Reads the payload as INI text through a temporary file. For each of stream_0 to stream_3 it runs
// the tuning tool once per brightness, contrast or saturation key present, e.g. [stream_2]
// contrast=40 gives camtune -d 2 -c 40. Missing keys are skipped, and after a successful write the
// temporary file is unlinked on both return paths.
int AdjustVideo(std::string_view payload) {
  const char* kFile = "/tmp/adjustvideo.ini";
  if (WriteBufToFileIncl0(kFile, payload) != 0) return -1;
  ConfigHandle* h = ConfigOpen(kFile, 0);
  if (h == nullptr) {
    ::unlink(dv::sys_path(kFile).c_str());
    return -1;
  }
  const std::string camtune = dv::sys_path("/usr/bin/camtune");
  for (int cam = 0; cam < 4; ++cam) {
    std::string section = "stream_" + std::to_string(cam);
    for (auto [key, opt] : {std::pair{"brightness", "-b"}, std::pair{"contrast", "-c"},
                            std::pair{"saturation", "-s"}}) {
      int32_t v = 0;
      if (ConfigGetInt(h, &v, section.c_str(), key) != CONFIG_OK) continue;
      run_program({camtune, "-d", std::to_string(cam), opt, std::to_string(v)});
    }
  }
  ConfigClose(h);
  ::unlink(dv::sys_path(kFile).c_str());
  return 0;
}

// Replaces the format marker file with the marker text through a temporary file named by the
// process id, then runs reboot. The marker's terminating null is not written. The reboot's outcome
// is not checked, so 0 only means the marker was written.
int StartDiscFormat() {
  static const char kMarker[] = "ZARN_DISC";
  const std::string real = dv::sys_path("/usr/local/etc/format");
  if (dv::replace_file(real, real + ".tmp-" + std::to_string(getpid()), kMarker,
                       sizeof kMarker - 1) != 0) {
    dv::log_msg("Error in writing /usr/local/etc/format");
    return -1;
  }
  run_command("reboot 2>/dev/null 1>/dev/null");
  return 0;
}

// Only one format per object runs at a time. Standard error is folded into standard output, so
// info() sees both.
int UsbFormat::start() {
  if (cmd_.running()) {
    dv::log_msg("Already formatting USB!");
    return -1;
  }
  return cmd_.start(dv::command_word("/sbin/format_usb.sh") + " 2>&1") ? 0 : -1;
}

// Returns 1 with whatever output arrived since the last call. Returns 0 when no command runs or
// read_available gives false.
int UsbFormat::info(std::string* out) {
  out->clear();
  if (!cmd_.running()) return 0;
  std::string text;
  if (cmd_.read_available(&text)) {
    *out = text;
    return 1;
  }
  return 0;  // it has just ended; the last piece is not passed on
}

// Waits for the running format with a 3600-second limit.
void UsbFormat::finish() { cmd_.finish(3600); }

// Builds the mail from fixed parts and the given values, which go in unchanged, so callers must
// strip line ends first. now and random make the Message-ID: now 1000, random 7 and device cam1
// give 1000-7@cam1.
std::string test_mail_text(const std::string& to, const std::string& device,
                           const std::string& from, const std::string& charset, time_t now,
                           unsigned random) {
  static const char kBoundary[] = "----=_NextPart_000_0006_01C71A2E.9C2F93D0";
  // The header says UTC, so the date is the UTC time.
  struct tm utc;
  gmtime_r(&now, &utc);
  char date[64];
  // %e pads a single-digit day with a space, e.g. "Mon Jan  5".
  strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &utc);
  std::string m;
  m += "To: " + to + "\n";
  m += "From: \"" + device + "\" <" + from + ">\n";
  m += "Subject: Test Message\n";
  m += std::string("Date: ") + date + " UTC\n";
  m += "Mime-Version: 1.0\n";
  m += "Message-ID: " + std::to_string(static_cast<uint32_t>(now)) + "-" + std::to_string(random) +
       "@" + device + "\n";
  m += "X-Mailer: Zarn3 postwarden\n";
  m += std::string("Content-Type: multipart/mixed; boundary=\"") + kBoundary + "\"\n";
  m += "Content-Disposition: inline\n";
  m += std::string("\n\n--") + kBoundary + "\n";
  m += "Content-Type: text/plain; charset=" + charset + "\n";
  m += "Content-Disposition: inline\n";
  m += "Test Message.\r\n\r\n";
  m += "Device Name: " + device + "\r\n";
  return m;
}

// Takes the recipient, device id and charset from the config, and the sender from the root line of
// the revaliases file. It stages the mail as test.mail in the queue and returns the mail script's
// result. A missing config gives "(none)" for each INI value, and a missing alias leaves the
// sender empty.
int send_test_email(const std::string& config_path) {
  const std::string queue = dv::sys_path(kMailQueue);
  // Any earlier test mail is removed before the new one is built.
  const std::string target = queue + "/test.mail";
  ::unlink(target.c_str());
  ConfigHandle* h = ConfigOpen(config_path.c_str(), 0);
  std::string to = ini_text(h, "smtp_mail", "smtp_to");
  std::string device = ini_text(h, "common", "deviceid");
  std::string charset = ini_text(h, "smtp_mail", "charset");
  if (h != nullptr) ConfigClose(h);
  std::string from, aliases;
  if (ReadTextFile("/etc/ssmtp/revaliases", &aliases)) {
    size_t pos = 0;
    while (pos < aliases.size()) {
      size_t lf = aliases.find('\n', pos);
      std::string line =
          aliases.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
      // Only the first line starting with "root" is used, and its second colon-separated field is
      // the sender: "root:A:B" gives "A".
      if (line.compare(0, 4, "root") == 0) {
        size_t a = line.find(':');
        // With only one colon, the field runs to the end of the line.
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (a != std::string::npos)
          from = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        break;
      }
      if (lf == std::string::npos) break;
      pos = lf + 1;
    }
  }
  // Header lines must stay lines: a line end inside a value would start a
  // header of the value's choosing.
  for (std::string* s : {&to, &device, &from, &charset}) {
    std::replace(s->begin(), s->end(), '\n', ' ');
    std::replace(s->begin(), s->end(), '\r', ' ');
  }
  // A fresh random number keeps two test mails sent in the same second from sharing a Message-ID.
  std::random_device rd;
  std::string mail = test_mail_text(to, device, from, charset, time(nullptr), rd());
  // Staged under a hidden name beside the queue's mails, then renamed: the
  // mail script never sees half a mail.
  if (dv::replace_file(target, queue + "/.test.mail.tmp-" + std::to_string(getpid()), mail.data(),
                       mail.size()) != 0) {
    return -1;
  }
  return run_command(dv::command_word("/usr/bin/mail_send.sh") + " 1>/dev/null 2>/dev/null");
}

}  // namespace dv::setup
