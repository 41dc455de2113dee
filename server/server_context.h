// What the listening process knows and every client process inherits.
#pragma once

#include <cstdint>
#include <string>

#include "server/server_roles.h"
#include "server/server_settings.h"

namespace dv::server {

struct ServerContext {
  std::string config_path;
  const char* program_name = "";  // argv[0] as started
  const char* log_ident = "";     // its base name
  const RoleInfo* role = nullptr;
  ServerSettings settings;
  int listen_fd = -1;
  // In a client process: its slot's mark, set once the client no longer waits
  // for its login (logged in and served, or the connection ending); memory
  // shared with the listening process, null when there is none.
  volatile uint8_t* login_mark = nullptr;
  int argc = 0;
  char** argv = nullptr;
};

}  // namespace dv::server
