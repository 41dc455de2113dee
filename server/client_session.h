// One client connection, in its own process: the role byte of the all-in-one
// roles, the login, the role's service, then an orderly close.
#pragma once

#include "server/server_context.h"

namespace dv::server {

// Seconds from the accept to a granted login (the role byte included).
constexpr int kLoginSeconds = 60;

// Runs the connection on fd to its end and closes fd. Returns the exit status
// of the client process (0).
int serve_client(const ServerContext& ctx, int fd);

}  // namespace dv::server
