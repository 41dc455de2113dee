// The listening process: accepts clients and forks one process per client,
// never more at once than the client limit.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "server/server_context.h"

namespace dv::server {

// The client processes running; a pid is freed when that child is collected.
//
// Each slot also has a login mark in memory shared with the children: a
// child sets its mark once its client has logged in and is served (or the
// connection ends). Until
// then the client only waits for a login (up to a minute), and such clients
// may hold only part of the slots: when they hold their part, or every slot,
// the one that has waited longest makes room for a new connection, so that
// connections that never log in cannot lock out one that does.
class ChildSlots {
 public:
  ChildSlots();
  ~ChildSlots();
  ChildSlots(const ChildSlots&) = delete;
  ChildSlots& operator=(const ChildSlots&) = delete;

  // Takes a free slot for a child about to start at now (its mark cleared);
  // -1 when every slot is taken. assign() names the child once forked; a
  // fork that failed gives the slot back with release_slot().
  int take(double now);
  void assign(int slot, pid_t pid);
  void release_slot(int slot);
  // The mark the child of a slot sets after its login (null for no slot).
  volatile uint8_t* mark(int slot);

  // take() and assign() at once; false when every slot is taken.
  bool add(pid_t pid, double now = 0);
  // False when pid holds no slot.
  bool release(pid_t pid);
  int count() const { return count_; }
  // Children whose client has not logged in yet.
  int waiting_for_login() const;

  // The child whose client has waited longest for its login, started at or
  // before latest and not yet sent away; 0 when there is none. The caller
  // ends it and calls sent_away(pid), so that it is chosen once.
  pid_t longest_waiting(double latest) const;
  void sent_away(pid_t pid);

  // Collects every ended child that holds a slot (waitpid per pid, never
  // blocking; a pid that is no child of ours any more is freed too).
  void reap();

 private:
  void free_index(int i);

  pid_t pids_[kChildSlots] = {};
  bool taken_[kChildSlots] = {};
  double started_[kChildSlots] = {};
  bool away_[kChildSlots] = {};
  // Shared with the children; when it cannot be had every child counts as
  // logged in (nobody is sent away).
  volatile uint8_t* marks_ = nullptr;
  int count_ = 0;
};

// The part of the client limit that clients waiting for their login may
// hold: half of it, at least one.
int login_wait_limit(int maxclients);

// A client that has waited less than this for its login is not sent away
// for a newer one, so that a burst of connections cannot cut off logins in
// progress.
constexpr double kLoginGraceSeconds = 1.0;

// Longest pause at the client limit before looking again (a child's end
// wakes the pause at once).
constexpr int kFullPauseMs = 200;

// Connections turned away at the client limit: each is told busy at once,
// its sending side shut, and it is closed when the client closes or after
// kTurnedAwayLingerMs (closing at once, with the client's login lines
// still unread, would reset the connection and could lose the answer).
// At most kTurnedAwayMax wait so; beyond that one is closed at once.
class TurnedAway {
 public:
  ~TurnedAway();
  // Answers fd with the busy answer and keeps it until it can be closed.
  void add(int fd, double now);
  // Closes those whose client closed, or whose time is up.
  void tidy(double now);
  int count() const { return count_; }

  static constexpr int kTurnedAwayMax = 32;
  static constexpr double kTurnedAwayLingerSeconds = 2.0;

 private:
  void close_index(int i);
  int fds_[kTurnedAwayMax] = {};
  double since_[kTurnedAwayMax] = {};
  int count_ = 0;
};

// Opens the listening socket for the context's port: "socket error: %s",
// "bind error: %s", "getsockname error: %s", "listen: %s" on failure (-1).
int open_listener(ServerContext* ctx);

// Serves until a stop signal; then closes the listener. Returns the exit
// status of the listening process.
int run_accept_loop(ServerContext* ctx);

}  // namespace dv::server
