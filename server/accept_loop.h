// The listening process: accepts clients and forks one process per client,
// never more at once than the client limit.
#pragma once

#include <sys/types.h>

#include "server/server_context.h"

namespace dv::server {

// The client processes running; a pid is freed when that child is collected.
class ChildSlots {
 public:
  // False when every slot is taken.
  bool add(pid_t pid);
  // False when pid holds no slot.
  bool release(pid_t pid);
  int count() const { return count_; }

  // Collects every ended child that holds a slot (waitpid per pid, never
  // blocking; a pid that is no child of ours any more is freed too).
  void reap();

 private:
  pid_t pids_[kChildSlots] = {};
  int count_ = 0;
};

// Longest pause at the client limit before looking again (a child's end
// wakes the pause at once).
constexpr int kFullPauseMs = 200;

// Opens the listening socket for the context's port: "socket error: %s",
// "bind error: %s", "getsockname error: %s", "listen: %s" on failure (-1).
int open_listener(ServerContext* ctx);

// Serves until a stop signal; then closes the listener. Returns the exit
// status of the listening process.
int run_accept_loop(ServerContext* ctx);

}  // namespace dv::server
