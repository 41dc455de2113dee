// live_harness: the live service behind a bare TCP listener, for tests and
// benchmarks that want live streams without the server's login.
//
//   live_harness [--port N] [--only-index] [--private] [--config PATH]
//
// Listens on 127.0.0.1 (port 0: any free port), prints "port N" once
// listening, and runs the live service in a child process for every accepted
// connection, as the server does after a granted login. SIGTERM stops the
// listener and its children.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "lib/platform/log.h"
#include "lib/platform/signals.h"
#include "server/live/live_service.h"

namespace {

dv::SigFlag g_stop = 0;
dv::SigFlag g_hangup = 0;

int usage() {
  std::fprintf(stderr,
               "usage: live_harness [--port N] [--only-index] [--private] [--config PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool only_index = false, private_filter = false;
  std::string config = "/etc/streams.ini";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only-index" || a == "--only_idx") {
      only_index = true;
    } else if (a == "--private") {
      private_filter = true;
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else {
      return usage();
    }
  }
  dv::log_open("live_harness");
  dv::on_stop_signals(&g_stop);
  dv::on_signal(SIGHUP, &g_hangup);
  dv::ignore_signal(SIGPIPE);

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(ls, 128) != 0 || getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::fprintf(stderr, "live_harness: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("port %d\n", ntohs(sa.sin_port));
  std::fflush(stdout);

  std::set<pid_t> children;
  while (!g_stop) {
    for (pid_t done; (done = waitpid(-1, nullptr, WNOHANG)) > 0;) children.erase(done);
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;  // EINTR: look at the flags
    pid_t pid = fork();
    if (pid == 0) {
      close(ls);
      dv::live::LiveParams p{config.c_str(), argv[0], private_filter,
                             only_index,     &g_stop, &g_hangup};
      int rc = dv::live::live_service(fd, p);
      close(fd);
      _exit(rc == 0 ? 0 : 1);
    }
    if (pid > 0) children.insert(pid);
    close(fd);
  }
  close(ls);
  for (pid_t c : children) kill(c, SIGTERM);
  while (wait(nullptr) > 0) {
  }
  return 0;
}
