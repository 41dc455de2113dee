// snapbot's handling of one request: the checks, the picture cache, the
// picture from the driver, scaling and coding, and the answer. The outside
// world (clock, processes, driver, schedule, the queue's waiting requests)
// comes in through ServiceIo, so the whole decision path runs in unit tests.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "lib/snapbot/snapbot.h"
#include "snapshot/snap_cache.h"
#include "snapshot/snap_grab.h"

namespace snapbot {

struct ServiceIo {
  int64_t (*now)(void* ctx);                  // seconds since 1970
  bool (*process_alive)(void* ctx, int pid);  // a process to answer exists
  int (*send_signal)(void* ctx, int pid, int sig);
  bool (*hour_allowed)(void* ctx, int64_t now);  // the weekly schedule
  // The newest picture of camera (a GrabResult; see grab_picture).
  int (*grab)(void* ctx, int camera, Grabbed* out, bool* stalled);
  // Takes one more waiting request of type mtype without waiting: true
  // when one was taken.
  bool (*take_waiting)(void* ctx, long mtype, SnapRequest* out);
  void* ctx;
};

struct Service {
  Cache cache;
  bool reuse = true;  // false: --no_cache
  ServiceIo io{};
};

void service_init(Service* s, const ServiceIo& io, bool reuse);

// Handles one request of which body_bytes bytes after the type word arrived
// (fewer than SNAPBOT_REQUEST_BODY: malformed).
void service_handle(Service* s, const SnapRequest& m, size_t body_bytes);

// Removes the files of every cached picture (at stop).
void service_forget_all(Service* s);

}  // namespace snapbot
