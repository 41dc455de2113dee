// What the listening process knows and every client process inherits.
#pragma once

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
  int argc = 0;
  char** argv = nullptr;
};

}  // namespace dv::server
