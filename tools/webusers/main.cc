// webusers: writes the web server's password file and the authentication
// part of its configuration from the user store (/etc/user.cfg), so that the
// camera page and the CGI programs ask for the same users as the TCP roles.
//
//   webusers [--reload]
//
// Writes /etc/lighttpd/web-users.htdigest and /etc/lighttpd/auth.conf (mode
// 0600, each by rename). The web server reads the password file at every
// request, so a changed user or password counts at once; a changed
// auth.conf (AUTH_ENABLE switched) counts once the web server has read its
// configuration again: --reload then asks the running lighttpd
// (/var/run/lighttpd.pid) for a graceful restart.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/platform/fileio.h"
#include "lib/platform/help.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "tools/webusers/web_files.h"

namespace {

constexpr const char* kStore = "/etc/user.cfg";
constexpr const char* kFolder = "/etc/lighttpd";
constexpr const char* kUsers = "/etc/lighttpd/web-users.htdigest";
constexpr const char* kAuthConf = "/etc/lighttpd/auth.conf";
constexpr const char* kPidFile = "/var/run/lighttpd.pid";
// As the TCP roles: a larger store is not read at all.
constexpr size_t kMaxStore = 4u << 20;

bool read_small(const std::string& path, size_t limit, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text->append(buf, static_cast<size_t>(in.gcount()));
    if (text->size() > limit) return false;
  }
  return !in.bad();
}

// A name from the store as it may appear in a log line.
std::string printable(const std::string& name) {
  std::string out;
  for (unsigned char ch : name) {
    if (std::isprint(ch) && ch != '\\') {
      out += static_cast<char>(ch);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", ch);
      out += esc;
    }
  }
  return out;
}

int put(const char* logical, const std::string& text) {
  const std::string real = dv::sys_path(logical);
  const size_t slash = real.rfind('/');
  const std::string staged =
      real.substr(0, slash + 1) + "." + real.substr(slash + 1) + ".tmp-" + std::to_string(getpid());
  dv::ReplaceOptions opt;
  opt.mode = 0600;
  if (dv::replace_file(real, staged, text.data(), text.size(), opt) != 0) {
    dv::log_msg("Can't write %s", logical);
    return -1;
  }
  return 0;
}

// A graceful restart of the running web server, only when the pid file names
// a live lighttpd (a stale file must not send the signal elsewhere).
void reload_web_server() {
  std::string text;
  if (!read_small(dv::sys_path(kPidFile), 64, &text)) return;
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (pid <= 1 || end == text.c_str()) return;
  std::string comm;
  if (!read_small("/proc/" + std::to_string(pid) + "/comm", 64, &comm)) return;
  if (comm != "lighttpd\n") return;
  if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) {
    dv::log_msg("Can't reload lighttpd (pid %ld): %s", pid, std::strerror(errno));
  }
}

}  // namespace

constexpr char kUsage[] =
    "usage: webusers [--reload]\n"
    "Writes the web server's password file and login settings\n"
    "(/etc/lighttpd/web-users.htdigest, /etc/lighttpd/auth.conf) from the user\n"
    "store /etc/user.cfg.\n"
    "  --reload  then ask the running lighttpd to read its configuration again\n"
    "  --help    this text\n"
    "See webusers(1).\n";

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  bool reload = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reload") == 0) {
      reload = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  dv::log_open("webusers", LOG_NDELAY | LOG_PID);
  std::string store;
  const bool readable = read_small(dv::sys_path(kStore), kMaxStore, &store);
  if (!readable) dv::log_msg("Can't read %s", kStore);
  // The store's text ends at a NUL byte, as the TCP roles read it.
  const webusers::WebFiles files =
      webusers::make_web_files(readable ? store.c_str() : nullptr, dv::sys_path(kUsers));
  for (const std::string& name : files.refused) {
    dv::log_msg(
        "user \"%s\" left out of the web server: its name has characters the web "
        "login cannot carry",
        printable(name).c_str());
  }

  ::mkdir(dv::sys_path(kFolder).c_str(), 0755);
  std::string old_conf;
  const bool had_conf = read_small(dv::sys_path(kAuthConf), kMaxStore, &old_conf);
  // The users first: a configuration that asks for a login never points at
  // a file of older users.
  int rc = put(kUsers, files.users);
  if (rc == 0) rc = put(kAuthConf, files.auth_conf);
  if (rc == 0 && reload && (!had_conf || old_conf != files.auth_conf)) reload_web_server();
  dv::log_close();
  return rc == 0 ? 0 : 1;
}
