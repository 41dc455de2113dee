// Live streaming of the video.online role: after a granted login the server
// hands the client socket here; frames from memhub go out to the client until
// the connection is over or a stop is raised.
#pragma once

#include <csignal>

namespace dv::live {

struct LiveParams {
  const char* config_path;           // the INI file ([stream_N] private / drep)
  const char* program_name;          // argv[0] as started (ftok of /usr/bin/<basename>)
  bool private_filter;               // access level below 3
  bool only_index;                   // role 10, or an argument equal to "--only_idx"
  volatile std::sig_atomic_t* stop;  // raised by the server's signal handler (SIGPIPE, SIGTERM...)
  volatile std::sig_atomic_t* hangup;
};

// Returns when the connection is over (0), or -1 when the service could not
// start (no hub).
int live_service(int client_fd, const LiveParams& p);

}  // namespace dv::live
