// The state manager's engine: the system-wide table of alarm and recording
// states, the client lists, the weekly schedule, and the rules that relay
// states between the programs that produce them and those that act on them.
//
// It owns no OS resource: every message it sends goes through the StateIo
// callbacks (statekeeper's main loop sends them on SysV queues, the unit
// tests record them). Times come in as arguments; the local time zone is
// whatever TZ the process has set. Single-threaded; the stop flag is polled
// by the send callback, nothing here blocks.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/schedule/schedule.h"
#include "lib/stateclient/state_protocol.h"

// Slots per client list. The live service registers once per client
// connection, so the live servers' lists are sized for the viewers beside
// the system's own live servers (rtspd, the bridges).
constexpr int STATE_MAX_CLIENTS = 128;
// Slots of the live servers' lists (online_id, clients_notify) that only a
// registration flagged STATE_REG_SYSTEM may take: however many viewers come,
// rtspd and the bridges still find their place.
constexpr int STATE_SYSTEM_RESERVE = 8;
// Clients that asked for answers, remembered while they are registered.
constexpr int STATE_MAX_ASKERS = 2 * STATE_MAX_CLIENTS;

// Where the engine's messages go.
struct StateIo {
  void* ctx = nullptr;
  // Sends m to queue qid. Returns 0, or -1 when it could not be delivered.
  int (*send)(void* ctx, int qid, const StateMessage& m) = nullptr;
  // True while queue qid exists (a registered single client that has gone
  // away without unregistering may be replaced). Null: always true.
  bool (*alive)(void* ctx, int qid) = nullptr;
};

struct StateKeeper {
  uint8_t state[STATE_TABLE_SIZE];   // value per state number
  uint8_t common[STATE_TABLE_SIZE];  // alarm byte per state (0 while the value is 0)
  uint8_t common_evt;                // last general-event value sent

  int32_t saver_id[STATE_MAX_CLIENTS];        // recorders (class 0)
  int32_t online_id[STATE_MAX_CLIENTS];       // live servers (class 1)
  int32_t clients_notify[STATE_MAX_CLIENTS];  // receivers of recording states
  int32_t clients[STATE_MAX_CLIENTS];         // classes 2 and 3
  int32_t observers[STATE_MAX_CLIENTS];       // alarm inputs and general event (class 6)
  int32_t rsevent_id;                         // the serial alarm program (class 4)
  int32_t generic_cli_id;                     // takes over its outputs (class 5)

  uint32_t day[7];        // hour masks by C weekday, bit h = hour h
  int32_t t_mode;         // schedule mode
  uint32_t current_day;   // today's mask
  uint32_t current_hour;  // 1 << hour
  bool past_last_word;    // the clock passed what a time word holds: nothing allowed

  // Clients that registered asking for answers (STATE_REG_ANSWER): only they
  // are ever sent type 5, and one of them that is dropped is taken off every
  // list and told so.
  int32_t askers[STATE_MAX_ASKERS];
  // Askers dropped because their queue was full, still to be told
  // (STATE_DROPPED) once their queue has room again.
  int32_t dropped[STATE_MAX_CLIENTS];
  // The last refusal logged: the same client refused again for the same
  // class is not logged again until a registration is admitted or a client
  // leaves.
  int32_t last_refused_q;
  int32_t last_refused_class;

  int32_t own_id;  // statekeeper's queue, the reply id of what it sends
  StateIo io;
};

// Resets every table, takes the schedule (read once at start), and sets
// today's mask and the hour bit from local time now.
void state_keeper_init(StateKeeper* k, const WeekSchedule& schedule, int32_t own_id, StateIo io,
                       time_t now);

// Handles one message from a client (register, state, unregister, ...).
// A registration flagged STATE_REG_ANSWER is answered (type 5) before any
// state it brings; live servers without STATE_REG_SYSTEM find room only
// outside the system's reserve. A list that is full gives up the slots of
// queues that are gone before it refuses. Dropped askers whose queue has
// room again are told first.
void state_keeper_message(StateKeeper* k, const StateMessage& m);

// Handles a hub notice that marks a new group: re-evaluates the schedule at
// gop_time (state 21 to recorders and live servers when the day mask or the
// hour changed) and repeats the active serial alarm inputs to the recorders.
void state_keeper_gop(StateKeeper* k, int32_t gop_time);

// The clock now, before each GOP mark (and at start, through
// state_keeper_init). Past the last second a time word holds, the hub's
// gop_time no longer tells the time (it would read as 1970, or stand still):
// the schedule then allows neither recording nor live sending (state 21
// value 0, said once in the log) until the clock is back in range.
void state_keeper_clock(StateKeeper* k, int64_t now);

// Tells every client that statekeeper stops (type 4, once per queue), also
// the dropped ones not yet told.
void state_keeper_stop(StateKeeper* k);

// The schedule state (21) for a recorder and for a live server now.
uint8_t state_keeper_record_allowed(const StateKeeper* k);
uint8_t state_keeper_live_allowed(const StateKeeper* k);
