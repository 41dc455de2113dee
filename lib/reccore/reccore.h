// libreccore: the run loop of a recording program (recorder, clipsaver).
//
// A program fills a SaverCallbacks table and calls DoRecCore. The library
// connects to memhub and statekeeper, keeps every frame notice of the hub in
// its notice queue (28-byte copies; the payloads stay in the shared segment),
// keeps a number of groups of pictures as pre-record, decides per stream and
// per group whether the group is recorded (continuously while the weekly
// schedule allows, or for a time after motion, alarm texts, serial alarms
// and general events), reports camera recording states to statekeeper, and
// hands every queued notice to the program's callbacks in order. The program
// only stores; the library decides when.
//
// Payload validity. The hub overwrites the oldest frames when its arena
// wraps and tells nobody. The library follows the writer with an
// ArenaTracker fed by every notice it takes from its queue, drains its queue
// (without handling the messages yet) before it hands a notice over, and
// never hands a saving callback (CalcActivAndEvents, SaveBlock) a notice
// whose payload the writer may already have reused: such a notice is
// dropped, with the following frames of its video stream up to that
// stream's next key frame (they could not be decoded without it), and the
// group logs "Frames overwritten in shared memory: %d dropped". Programs
// that keep notices beyond the callback (the recorder's disc safe queue)
// ask RecCoreNoticeStamp/RecCorePayloadIntact before they use them.
//
// Processes and signals: single-threaded. DoRecCore installs handlers for
// SIGTERM, SIGINT, SIGQUIT (stop) and SIGHUP (reload) that only set
// s_sigterm / s_sighup; the loop polls them. One DoRecCore runs at a time in
// a process.
//
// Linking: the exported names have C linkage, and this header compiles as C
// (C99) as well as C++. The library calls ConfigOpen, ConfigGetInt and
// ConfigClose without linking libinistore itself: a program that links (or
// loads) libreccore links libinistore too. In C, the records this header
// passes around (HubMessage, StateMessage, MixedWire) are declared below
// with the layout the C++ protocol headers pin, and asserted so.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "lib/inistore/ini_store.h"

#ifdef __cplusplus
#include "lib/hubclient/arena_tracker.h"
#include "lib/hubclient/hub_protocol.h"
#include "lib/stateclient/state_protocol.h"
#else
#include <stdbool.h>

// One hub notice as the library keeps it (lib/hubclient/hub_protocol.h).
typedef struct HubMessage {
  uint32_t type;
  int32_t reply_id;
  int32_t offset;
  int32_t size;
  int32_t frame_no;
  int32_t gop_time;
  uint16_t time_code;
  uint8_t level;
  uint8_t stream_type;
} HubMessage;

// A decoded state message (lib/stateclient/state_protocol.h); zero every
// field before use.
typedef struct StateMessage {
  uint32_t type;
  int32_t kind;
  int32_t reply_id;
  uint8_t alarm;
  uint8_t general_event_mark;
  uint8_t reserved[3];
  uint32_t state;
  uint8_t value;
  uint8_t hold;
} StateMessage;

// A message of up to 24 body bytes as msgrcv fills it.
typedef struct MixedWire {
  long mtype;
  uint8_t body[24];
} MixedWire;

#endif

#ifdef __cplusplus
#define RC_STATIC_ASSERT static_assert
#else
#define RC_STATIC_ASSERT _Static_assert
#endif

// The layouts a C caller relies on, pinned in both languages.
RC_STATIC_ASSERT(sizeof(HubMessage) == 28, "HubMessage layout");
RC_STATIC_ASSERT(offsetof(HubMessage, gop_time) == 20 && offsetof(HubMessage, stream_type) == 27,
                 "HubMessage layout");
RC_STATIC_ASSERT(sizeof(StateMessage) == 28, "StateMessage layout");
RC_STATIC_ASSERT(offsetof(StateMessage, alarm) == 12 && offsetof(StateMessage, reserved) == 14 &&
                     offsetof(StateMessage, state) == 20 && offsetof(StateMessage, hold) == 25,
                 "StateMessage layout");
RC_STATIC_ASSERT(offsetof(MixedWire, body) == sizeof(long) &&
                     sizeof(MixedWire) == sizeof(long) + 24,
                 "MixedWire layout");

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// The program's callback table: 17 words, slot 0 the user pointer handed
// back as the first argument of every callback. A null slot is skipped. The
// library reads a slot at every use, so a program may change it while
// running.
//
// Flags passed with a notice: record = the stream's record countdown > 0
// (recording on an event); schedule = hour_rec set and the record countdown
// non-zero (-1, continuous, counts); clip = the stream's clip countdown > 0.
typedef struct SaverCallbacks {
  void* user;  // 0
  // 1: after every configuration read. ini is open for reading; prefix is
  // the archive folder served by the hub; base is the attached segment
  // (read-only), the digest is at base + digest_offset, digest_length bytes;
  // budget is the byte budget (2/3 of the segment). on and fdiv have 16
  // entries (streams 0..15), rmove 256. The program may clear *notify to
  // switch state reports off for this run.
  void (*OnConfigReload)(void* user, ConfigHandle* ini, const char* prefix, const uint8_t* base,
                         int32_t digest_offset, int32_t digest_length, int32_t budget,
                         const uint8_t* on, const uint8_t* fdiv, const uint8_t* rmove, int* notify);
  // 2: at every GOP mark, after the groups due have been written.
  void (*FileCloseCheck)(void* user);
  // 3: before a group is written; queue is the notice queue, whose first
  // entry is the group's first notice. Non-zero ends the run (failure).
  int (*BeforeSaveGOPData)(void* user, HubMessage* queue);
  // 4: first pass over the group, once per notice.
  void (*CalcActivAndEvents)(void* user, HubMessage* notice, int record, int schedule, int clip);
  // 5: second pass, once per notice. Non-zero ends the run (failure).
  int (*SaveBlock)(void* user, HubMessage* notice, int record, int schedule, int clip);
  // 6: the clip countdown of stream (0..15) ran out.
  void (*CloseVids)(void* user, int stream);
  // 7: after a group has been written.
  void (*AfterSaveGOPData)(void* user);
  // 8: before groups are written because pre-record or budget is full, and
  // when the queue has been drained.
  void (*SyncFiles)(void* user);
  // 9: when the queue has been drained (end of a run).
  void (*SaveAllData)(void* user);
  // 10: at the end of a run.
  void (*CloseFiles)(void* user);
  // 11 / 12: around the handling of an event notice or a serial alarm.
  void (*BeforeAchtungLogic)(void* user);
  void (*AfterAchtungLogic)(void* user);
  // 13: an alarm text of text_stream that counts for source_stream. text is
  // a NUL-terminated copy of the notice's text (at most 255 bytes). Non-zero
  // starts a clip of source_stream.
  int (*VidsAchtung)(void* user, int text_stream, int source_stream, int32_t gop_time,
                     const char* text);
  // 14: serial alarm input 0..3 became active. Non-zero starts a clip.
  int (*VidsRSAchtung)(void* user, int input, int32_t gop_time);
  // 15: a general event reaches stream (rgevt). Non-zero starts a clip.
  int (*VidsCommonAchtung)(void* user, int stream);
  // 16: statekeeper sent the schedule state (hour_rec is updated).
  void (*OnRecordEnable)(void* user, int32_t gop_time);
} SaverCallbacks;
RC_STATIC_ASSERT(sizeof(SaverCallbacks) == 17 * sizeof(void*), "SaverCallbacks: 17 words");

// ---------------------------------------------------------------------------
// Sizes of the tables handed to the callbacks.
enum {
  RC_STREAMS = 256,      // stream numbers 0..255 (rmove)
  RC_CLIP_STREAMS = 16,  // streams with ON, fdiv and a clip countdown
  RC_CAMERAS = 4,        // cameras whose recording state is reported
};

// One run of DoRecCore: its queues, notice queue and per-stream countdowns.
// Programs only pass it on; its layout belongs to the library.
typedef struct SaverContext SaverContext;

#define RC_NO_STAMP UINT64_MAX

// ---------------------------------------------------------------------------
// Exported state.

// Recording allowed by the weekly schedule (STATE_SCHEDULE from
// statekeeper). Starts 0; kept across reloads.
extern uint8_t hour_rec;
// Set by the signal handlers: stop (SIGTERM, SIGINT, SIGQUIT) and reload
// (SIGHUP).
extern volatile sig_atomic_t s_sigterm;
extern volatile sig_atomic_t s_sighup;

void sigquit(int sig);  // sets s_sigterm
void sighup(int sig);   // sets s_sighup
// For SIGSEGV: restores the default action and raises the signal again, so
// the process ends with a core instead of looping on the fault.
void sigfault(int sig);

// ---------------------------------------------------------------------------
// Exported operations.

// Runs until stopped: 0 after an orderly stop, -1 after a failure. argv[0]
// is the program path (key of the reply queue). report = 1: the program
// reports camera recording states to statekeeper.
int DoRecCore(int argc, char** argv, SaverCallbacks* callbacks, int report);

// Writes the oldest queued group: 0 = written or nothing queued, 1 = a
// callback failed (the run must end).
int SaveGOPData(SaverContext* ctx);

// SaveGOPData until the queue is empty (or a callback fails), then
// SyncFiles and SaveAllData. 0, or 1 when a group could not be written.
int SaveALLData(SaverContext* ctx);

// Asks the hub for the configuration file name, the prefix and the digest,
// then reads [saver] prerecord and the [stream_N] keys of every stream the
// digest lists, and calls OnConfigReload. 0 or -1.
int ReloadConfigFile(SaverContext* ctx, int hub_qid, int own_qid);

// For stream < RC_CAMERAS while reports are on: STATE_CAMERA_RECORD_0 +
// stream with value (on and ON[stream]) and alarm byte (general and
// grevt[stream]).
void change_write_cam(SaverContext* ctx, int stream, int on, int general);

// Sends one StateMessage (19 bytes) without blocking on a full queue,
// retrying after EINTR until stopped. -2 when queue < 1, -1 on error.
int ss_send(int queue, const StateMessage* m);

// Takes the next message of up to 24 bytes from queue, waiting; EINTR (until
// a stop or reload flag is raised) and E2BIG are retried. Returns 2 with
// *out filled for a 19-byte message (a StateMessage), 1 for any other size
// (the message is in *buffer, its size in *size), 0 on stop or error (errno
// kept; EINTR on stop).
int do_recv(int queue, MixedWire* buffer, size_t* size, StateMessage* out);

// For programs that keep notices beyond a callback. Valid only while
// DoRecCore runs, called from a callback: the arena stamp of a notice handed
// to a callback (a pointer into the notice queue), no stamp
// (RC_NO_STAMP, the same as kArenaNoStamp) otherwise; and whether a payload
// so stamped is still intact (the queue is drained first so the answer is up
// to date).
uint64_t RecCoreNoticeStamp(const HubMessage* notice);
bool RecCorePayloadIntact(uint64_t stamp);

#ifdef __cplusplus
}  // extern "C"

static_assert(RC_NO_STAMP == kArenaNoStamp);
#endif

#undef RC_STATIC_ASSERT
