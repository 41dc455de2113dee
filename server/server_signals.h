// The server's signal flags. Handlers only raise flags; every loop of the
// server and its services polls them.
#pragma once

#include <csignal>

namespace dv::server {

struct ServerFlags {
  volatile std::sig_atomic_t stop = 0;          // SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM
  volatile std::sig_atomic_t sigsegv = 0;       // a fault was seen: the next signal ends at once
  volatile std::sig_atomic_t hangup = 0;        // SIGHUP, in the listening process
  volatile std::sig_atomic_t child_exited = 0;  // SIGCHLD: a client process may be done
};

extern ServerFlags g_flags;

// The listening process's handlers. Installed without SA_RESTART, so a wait
// in progress returns EINTR and its loop looks at the flags.
void install_server_signals();

// A client process: SIGHUP ignored, SIGCHLD back to its default, so the
// children a service starts are collected by whoever started them.
void install_client_signals();

}  // namespace dv::server
