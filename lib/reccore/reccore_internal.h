// The inside of libreccore: the run's context and the engine's steps, for the
// library's own sources and its unit test. Programs include reccore.h only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/hubclient/arena_tracker.h"
#include "lib/hubclient/hub_client.h"
#include "lib/hubclient/hub_protocol.h"
#include "lib/inistore/ini_store.h"
#include "lib/reccore/reccore.h"
#include "lib/stateclient/state_protocol.h"

constexpr int RC_QUEUE_STEP = 2048;  // notice queue capacity and growth
constexpr int32_t RC_GROUP_SECONDS = 3;
constexpr int32_t RC_PRERECORD_FOREVER = 0x0FFFFFFF;  // seconds, for a negative prerecord

// A message taken from the own queue but not handled yet (see rc_pump).
struct RcStashed {
  bool is_state;
  StateMessage state;
  HubMessage notice;
  uint64_t stamp;  // arena stamp of a frame notice
};

// One run's state, zero-filled (and set to its defaults) at every (re)start.
struct SaverContext {
  // Queues and segment.
  int state_qid = -1;  // statekeeper's queue, -1 = none
  HubClient hub;       // hub queue, own reply queue, the attached segment
  const uint8_t* base = nullptr;
  int32_t shm_size = 0;
  int32_t digest_offset = 0;
  int32_t digest_length = 0;
  char prefix[HUB_TEXT_SIZE] = {};
  char config_file[HUB_TEXT_SIZE] = {};

  // The notice queue: copies of the kept notices, their arena stamps, and a
  // per-notice scratch mark used while a group is written.
  HubMessage* queue = nullptr;
  uint64_t* stamps = nullptr;
  uint8_t* lost = nullptr;
  int max_msgs = 0;
  int msgs = 0;              // notices queued
  int groups = 0;            // complete groups queued
  int64_t queued_bytes = 0;  // payload bytes of the queued notices
  int32_t budget = 0;        // segment size * 2 / 3
  int32_t prerecord = 1;     // pre-record length in groups

  // Per stream.
  int32_t record[RC_STREAMS] = {};       // record countdown; -1 continuous
  int32_t report[RC_STREAMS] = {};       // report countdown
  int32_t dtime[RC_STREAMS] = {};        // groups recorded after an event
  uint8_t rmove[RC_STREAMS] = {};        // record only on events
  uint8_t rgevt[RC_STREAMS] = {};        // record on a general event
  uint8_t grevt[RC_STREAMS] = {};        // events of this stream are general events
  uint16_t report_map[RC_STREAMS] = {};  // text stream -> stream its events count for
  int32_t clip[RC_CLIP_STREAMS] = {};
  uint8_t on[RC_CLIP_STREAMS] = {};
  uint8_t fdiv[RC_CLIP_STREAMS] = {};
  int32_t ge_hold[RC_CAMERAS] = {};  // general-event hold per camera

  SaverCallbacks* cb = nullptr;
  int report_flag = 0;  // the program reports camera recording states
  int notify = 0;       // reports switched on for this run (the program may clear it)
  int32_t last_gop_time = 0;

  // Payload validity and the messages drained ahead of their handling.
  ArenaTracker tracker;
  RcStashed* stash = nullptr;
  int stash_cap = 0;
  int stash_head = 0;
  int stash_count = 0;
  bool stash_only_observe = false;  // end of run: follow the writer, keep nothing

  // Run control.
  bool reload = false;     // a reload notice arrived
  bool await_gop = false;  // connected again after a drop: skip to the next GOP mark
  bool failed = false;     // a callback or the queue failed: the run ends with -1

  // Test seam: when set, state messages go here instead of to state_qid, so
  // the unit test sees every report without a statekeeper queue.
  int (*send_state)(SaverContext* ctx, const StateMessage& m) = nullptr;
  void* test_data = nullptr;

  SaverContext() = default;
  ~SaverContext();
  SaverContext(const SaverContext&) = delete;
  SaverContext& operator=(const SaverContext&) = delete;
};

// ---------------------------------------------------------------------------
// The engine's steps. None of these talk to the hub except rc_pump (a no-op
// without a reply queue).

// Zero-fills the context and sets the defaults of a new run.
void rc_context_reset(SaverContext* ctx, SaverCallbacks* cb, int report);
// Allocates the notice queue (RC_QUEUE_STEP entries and a spare). 0 or -1.
int rc_queue_alloc(SaverContext* ctx);
// The configuration read over an open store and the digest, once the hub
// has answered: prerecord, the [stream_N] keys of every stream in the
// digest, then the notify flag and OnConfigReload.
void rc_apply_config(SaverContext* ctx, ConfigHandle* ini, const uint8_t* digest, size_t length);
// Handles one hub notice taken from the queue (stamp from the tracker).
// Returns 0, or -1 when the run must end (ctx->failed).
int rc_on_notice(SaverContext* ctx, const HubMessage& m, uint64_t stamp);
// Handles one state message from statekeeper.
void rc_on_state(SaverContext* ctx, const StateMessage& m);
// Drains the own queue without waiting: every message is kept in the stash
// (or, at the end of a run, only followed by the tracker) for later
// handling.
void rc_pump(SaverContext* ctx);
// Takes the oldest stashed message. false when the stash is empty.
bool rc_stash_pop(SaverContext* ctx, RcStashed* out);
// Number of notices of the oldest group (0 when the queue is empty).
int rc_group_length(const SaverContext* ctx);
// Makes ctx the context RecCoreNoticeStamp and RecCorePayloadIntact use.
void rc_set_current(SaverContext* ctx);
