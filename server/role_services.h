// The services a client process runs after a granted login, one entry point
// per role, and the two jobs of the listening process that belong to the
// archive roles and the CGI role. The server core only calls these.
#pragma once

#include <csignal>
#include <string>

#include "server/server_roles.h"

namespace dv::server {

struct ServiceContext {
  std::string config_path;
  const char* program_name = "";  // argv[0] as started
  Role role = kRoleNone;          // the role served (an all-in-one client's choice)
  int access_level = 0;
  bool private_filter = false;  // access level below 3
  bool only_index = false;      // role 10, or "--only_idx" among the arguments
  int argc = 0;
  char** argv = nullptr;
  volatile std::sig_atomic_t* stop = nullptr;
  volatile std::sig_atomic_t* hangup = nullptr;
};

// Each returns when the connection is over; the socket stays the caller's.
int run_live_service(int fd, const ServiceContext& c);         // roles 1 and 10
int run_archive_service(int fd, const ServiceContext& c);      // roles 2 and 3
int run_setup_service(int fd, const ServiceContext& c);        // role 4
int run_jpeg_stream_service(int fd, const ServiceContext& c);  // role 6

// The CGI download of role 7: runs once on standard input and output.
int run_qvsget(const ServiceContext& c);

// Roles 2, 3, 8 and 9: the background keeper of the archive's file list,
// started by the listening process unless one is running.
void start_archive_list_manager(const ServiceContext& c);

}  // namespace dv::server
