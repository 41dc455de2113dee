// What snapbot decides about one request before it touches the driver: who
// may be answered at all, how old the request is, whether its fields are in
// range. Pure functions, no state.
#pragma once

#include <cstdint>

#include "lib/snapbot/snapbot.h"

namespace snapbot {

// A request with its type word taken apart.
struct Ask {
  long mtype;
  int camera;
  int width;
  int height;
  int32_t quality;
  int32_t pid;
  uint32_t time_word;
};

Ask ask_from_request(const SnapRequest& m);

// A signal may only go to one process: never to 0, -1 (every process) or a
// negative number (a process group), and not to init either.
inline bool pid_answerable(int32_t pid) { return pid > 1; }

enum class Age {
  kFresh,         // within SNAPBOT_MAX_QUEUE_AGE of now
  kTooLong,       // answered TOO_LONG_IN_QUEUE
  kClientGaveUp,  // older than the client waits: dropped unanswered
};

// The client waits SNAPBOT_CLIENT_WAIT seconds from the second it wrote
// into the request; an answer is only sent while at least a second of that
// is left, so it never reaches a process that has given up (and whose
// handlers may be the default ones again).
Age request_age(int64_t now, uint32_t time_word);

// Camera, size and quality within what snapbot serves.
bool fields_valid(const Ask& a);

}  // namespace snapbot
