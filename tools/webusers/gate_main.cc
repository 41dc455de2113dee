// webgate: the interpreter the web server runs every CGI program through.
// It reads the user store afresh, so a changed level counts at the next
// request, and runs the program only for a user of the level that the web
// server's configuration names for it in DEEPVAULT_CGI_LEVEL (1..3): the
// snapshots need level 1, the archive excerpts (qvsget) level 2 as the TCP
// archive roles, the system report level 3 as over the setup service.
//
//   webgate PROGRAM          (as lighttpd runs it: cgi.assign)
//
// REMOTE_USER is the name the web server has verified. With the store open
// (AUTH_ENABLE off) everybody passes; a store that cannot be read lets
// nobody pass, and neither does a program without a level.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/platform/help.h"
#include "lib/platform/log.h"
#include "lib/users/user_store.h"

namespace {

constexpr int kNoLevel = 0;  // no level named: nobody passes, even an open store

// The level the configuration names; a missing or odd one closes the program.
int level_needed() {
  const char* v = std::getenv("DEEPVAULT_CGI_LEVEL");
  if (v == nullptr || v[0] < '1' || v[0] > '3' || v[1] != '\0') return kNoLevel;
  return v[0] - '0';
}

}  // namespace

constexpr char kUsage[] =
    "usage: webgate PROGRAM\n"
    "Run by the web server as the interpreter of a CGI program: runs PROGRAM for\n"
    "REMOTE_USER only when the user store (/etc/user.cfg) gives that user at\n"
    "least the level the web server names in DEEPVAULT_CGI_LEVEL (1..3), and\n"
    "answers 403 otherwise (no level named: always 403).\n"
    "  --help  this text\n"
    "See webgate(1).\n";

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  dv::log_open("webgate", LOG_NDELAY | LOG_PID);
  const char* user = std::getenv("REMOTE_USER");
  const int level = UserLevel(user);
  const int need = level_needed();
  if (need == kNoLevel) dv::log_msg("No level set for %s", argv[1]);
  if (need == kNoLevel || level < need) {
    dv::log_msg("Access denied to %s: level %d", argv[1], level);
    dv::log_close();
    std::fputs("Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nAccess denied\n", stdout);
    return 0;
  }
  dv::log_close();
  char* const args[] = {argv[1], nullptr};
  ::execv(argv[1], args);
  std::fputs("Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n", stdout);
  return 1;
}
