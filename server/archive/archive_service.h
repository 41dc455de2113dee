// The command loop of the archive playback services (video.archive and
// video.events) after the login: text commands in, archive replies out.
#pragma once

#include <csignal>

namespace dv::server {

struct ArchiveServiceParams {
  const char* config_path = "";
  bool private_filter = false;  // hide the private cameras and their doubles
  volatile std::sig_atomic_t* stop = nullptr;
  int idle_limit = 301;            // seconds without a byte from the client
  bool start_list_manager = true;  // tests bring their own list
};

// Runs until the client goes, stays silent too long, or *stop is set. 0.
int archive_service(int fd, const ArchiveServiceParams& p);

}  // namespace dv::server
