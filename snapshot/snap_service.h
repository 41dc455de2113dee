// snapbot's handling of one request: the checks, the picture cache, the
// picture from the driver, scaling and coding, and the answer. The outside
// world (clock, processes, driver, schedule, the queue's waiting requests)
// comes in through ServiceIo, so the whole decision path runs in unit tests.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// A refusal frees every slot, but a client told a moment ago where its
// picture lies may not have opened it yet: the files of freed slots go
// kGraceSeconds later (at least one whole second of the clock's seconds
// lies between).
inline constexpr int64_t kGraceSeconds = 3;
// More files than this waiting for their time: the oldest go at once.
inline constexpr size_t kMaxDoomed = 4 * kCacheSlots;

struct Doomed {
  Picture pic;
  int64_t due = 0;
};

struct Service {
  Cache cache;
  bool reuse = true;  // false: --no_cache
  ServiceIo io{};
  std::vector<Doomed> doomed;  // freed pictures whose files are still there
};

void service_init(Service* s, const ServiceIo& io, bool reuse);

// Handles one request of which body_bytes bytes after the type word arrived
// (fewer than SNAPBOT_REQUEST_BODY: malformed).
void service_handle(Service* s, const SnapRequest& m, size_t body_bytes);

// Removes the files of freed pictures whose grace is over. Returns true
// while some are still waiting (the caller comes back within a second).
bool service_sweep(Service* s, int64_t now);

// Removes the files of every cached or freed picture (at stop).
void service_forget_all(Service* s);

}  // namespace snapbot
