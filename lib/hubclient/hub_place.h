// A system consumer's place at the hub: how the system's own programs
// (recorders, notification programs, statekeeper, rtspd, the bridges) join
// the broadcast list and what they do when the hub has no room.
//
// They connect as HUB_CLASS_SYSTEM, so the slots kept from viewers are
// theirs. Should even those be taken, the refusal is logged once per
// episode ("No place at the hub for %s, trying again every %d s"), the
// program asks again every HUB_PLACE_RETRY_S seconds, and logs when it gets
// in ("Got a place at the hub for %s"). Programs with a loop of their own
// call hub_place_join when hub_place_due says so; blocking ones use
// hub_place_wait.
#pragma once

#include <cstdint>

#include "lib/hubclient/hub_client.h"

constexpr int HUB_PLACE_RETRY_S = 2;

struct HubPlace {
  const char* who = "";     // for the log lines: "the recorder", "rtspd"
  bool refused = false;     // in a refusal episode (logged already)
  int64_t next_try_ms = 0;  // monotonic ms of the next connect, while refused
};

// Connects c as HUB_CLASS_SYSTEM. HUB_OK when admitted (ending a refusal
// episode with its log line), HUB_REFUSED when the hub has no room (the
// first refusal of an episode is logged; the next try is due in
// HUB_PLACE_RETRY_S), or the failure of the connect.
int hub_place_join(HubClient* c, HubPlace* p);

// After the hub's drop notice: hub_reconnect, the place kept as by
// hub_place_join (HUB_REFUSED starts a refusal episode, no second connect).
int hub_place_rejoin(HubClient* c, HubPlace* p, int32_t* digest_offset, int32_t* digest_size);

// Whether the next try of a refused consumer is due (always true outside a
// refusal episode).
bool hub_place_due(const HubPlace* p);

// Blocking: hub_place_join until admitted, a failure, or a raised stop flag
// of the client (then HUB_SEND_FAILED with errno EINTR). In a refusal
// episode (after hub_place_rejoin) the first try waits until it is due. on_refused, when
// given, is called at the start of each refusal episode (the program says
// so in its status).
int hub_place_wait(HubClient* c, HubPlace* p, void (*on_refused)(void* ctx) = nullptr,
                   void* ctx = nullptr);
