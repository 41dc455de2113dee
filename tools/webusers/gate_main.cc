// webgate: the interpreter the web server runs CGI programs through that
// need more than the login (level 1) it checks itself. It reads the user
// store afresh, so a changed level counts at the next request, and runs the
// program only for a user of the program's level: the archive excerpts
// (qvsget) need level 2, as the TCP archive roles do.
//
//   webgate PROGRAM          (as lighttpd runs it: cgi.assign)
//
// REMOTE_USER is the name the web server has verified. With the store open
// (AUTH_ENABLE off) everybody passes; a store that cannot be read lets
// nobody pass.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/platform/help.h"
#include "lib/platform/log.h"
#include "lib/users/user_store.h"

namespace {

int level_needed(const char* program) {
  const char* slash = std::strrchr(program, '/');
  const char* name = slash != nullptr ? slash + 1 : program;
  return std::strcmp(name, "qvsget") == 0 ? 2 : 1;
}

}  // namespace

constexpr char kUsage[] =
    "usage: webgate PROGRAM\n"
    "Run by the web server as the interpreter of a CGI program: runs PROGRAM for\n"
    "REMOTE_USER only when the user store (/etc/user.cfg) gives that user the\n"
    "program's level (qvsget: 2), and answers 403 otherwise.\n"
    "  --help  this text\n";

int main(int argc, char** argv) {
  if (dv::help_asked(argc, argv)) return dv::print_usage(kUsage);
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  dv::log_open("webgate", LOG_NDELAY | LOG_PID);
  const char* user = std::getenv("REMOTE_USER");
  const int level = UserLevel(user);
  if (level < level_needed(argv[1])) {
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
