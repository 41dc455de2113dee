#include "server/server_signals.h"

#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace dv::server {

ServerFlags g_flags;

namespace {

void on_server_signal(int sig) {
  // A second signal after a fault (the fault itself coming again, most often)
  // ends the process: what is left of it cannot be trusted to shut down.
  if (g_flags.sigsegv) _exit(255);
  switch (sig) {
    case SIGSEGV:
      g_flags.sigsegv = 1;
      g_flags.stop = 1;
      break;
    case SIGINT:
    case SIGQUIT:
    case SIGABRT:
    case SIGPIPE:
    case SIGTERM:
      g_flags.stop = 1;
      break;
    case SIGHUP:
      g_flags.hangup = 1;
      break;
    case SIGCHLD:
      g_flags.child_exited = 1;
      break;
    default:
      break;
  }
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_server_signals() {
  for (int sig : {SIGINT, SIGPIPE, SIGABRT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
    install(sig, on_server_signal);
  }
#if !defined(__SANITIZE_ADDRESS__)
  // A sanitised build keeps its own fault report.
  install(SIGSEGV, on_server_signal);
#endif
}

void install_client_signals() {
  install(SIGHUP, SIG_IGN);
  install(SIGCHLD, SIG_DFL);
}

}  // namespace dv::server
