#include "statekeeper/state_engine.h"

#include <cstring>

#include "lib/platform/ipc.h"
#include "lib/platform/log.h"
#include "lib/platform/time_word.h"

namespace {

int send_to(StateKeeper* k, int32_t q, const StateMessage& m) {
  if (q < 1 || k->io.send == nullptr) return -1;
  return k->io.send(k->io.ctx, q, m);
}

bool alive(StateKeeper* k, int32_t q) {
  return k->io.alive == nullptr || k->io.alive(k->io.ctx, q);
}

// Every entry of a list; failed sends are dropped.
void send_list(StateKeeper* k, const int32_t* list, const StateMessage& m) {
  for (int i = 0; i < STATE_MAX_CLIENTS; ++i) {
    if (list[i] != 0) send_to(k, list[i], m);
  }
}

void list_remove(int32_t* list, int32_t q, int n = STATE_MAX_CLIENTS) { dv::id_forget(list, n, q); }

bool is_asker(const StateKeeper* k, int32_t q) {
  return dv::id_listed(k->askers, STATE_MAX_ASKERS, q);
}

// An asker whose queue ran full is taken off every list and told so once
// its queue has room again, so that it registers anew instead of waiting
// for states that no longer come.
void drop_asker(StateKeeper* k, int32_t q) {
  list_remove(k->clients, q);
  list_remove(k->clients_notify, q);
  list_remove(k->observers, q);
  list_remove(k->online_id, q);
  dv::id_remember(k->dropped, STATE_MAX_CLIENTS, q);
}

// A receiver that cannot be reached is dropped from the list; an asker from
// every list.
void send_droppable(StateKeeper* k, int32_t* list, const StateMessage& m) {
  for (int i = 0; i < STATE_MAX_CLIENTS; ++i) {
    int32_t q = list[i];
    if (q == 0) continue;
    if (send_to(k, q, m) != 0) {
      dv::log_msg("Client %d is down\n", q);
      list[i] = 0;
      if (is_asker(k, q)) drop_asker(k, q);
    }
  }
}

// Receivers of recording states.
void send_notify(StateKeeper* k, const StateMessage& m) { send_droppable(k, k->clients_notify, m); }

// Observers of the alarm inputs and the general event: like the receivers
// of recording states.
void send_observers(StateKeeper* k, const StateMessage& m) { send_droppable(k, k->observers, m); }

StateMessage answer(const StateKeeper* k, int32_t cls, uint8_t value) {
  StateMessage a;
  a.type = STATE_MSG_REGISTER_ANSWER;
  a.kind = cls;
  a.reply_id = k->own_id;
  a.value = value;
  return a;
}

// Dropped askers whose queue has room again are told; a queue that is gone
// is forgotten, a full one tried again with the next message.
void tell_dropped(StateKeeper* k) {
  for (int32_t& d : k->dropped) {
    if (d == 0) continue;
    if (!alive(k, d)) {
      list_remove(k->askers, d, STATE_MAX_ASKERS);
      d = 0;
    } else if (send_to(k, d, answer(k, 0, STATE_DROPPED)) == 0) {
      d = 0;
    }
  }
}

// Room for q in a list of which it may use the first `limit` slots' worth
// (counted, not placed): true when q is listed or a slot is free. A list at
// its limit first gives up the slots of queues that are gone (a client that
// died without unregistering).
bool has_room(StateKeeper* k, int32_t* list, int32_t q, int limit) {
  int used = 0;
  for (int i = 0; i < STATE_MAX_CLIENTS; ++i) {
    if (list[i] == q) return true;
    if (list[i] != 0) ++used;
  }
  if (used < limit) return true;
  for (int i = 0; i < STATE_MAX_CLIENTS; ++i) {
    if (list[i] != 0 && !alive(k, list[i])) {
      list[i] = 0;
      --used;
    }
  }
  return used < limit;
}

// Puts q into the first free slot when has_room allows; a queue already
// listed is not listed twice. Returns false when there is no room.
bool list_add(StateKeeper* k, int32_t* list, int32_t q, int limit = STATE_MAX_CLIENTS) {
  if (!has_room(k, list, q, limit)) return false;
  if (dv::id_listed(list, STATE_MAX_CLIENTS, q)) return true;
  for (int i = 0; i < STATE_MAX_CLIENTS; ++i) {
    if (list[i] == 0) {
      list[i] = q;
      return true;
    }
  }
  return false;
}

StateMessage own_state(const StateKeeper* k, uint32_t state, uint8_t value, uint8_t alarm = 0,
                       uint8_t hold = 0, int32_t kind = STATE_KIND_RECORDER) {
  return state_message(kind, k->own_id, state, value, alarm, hold);
}

// State 21 to every recorder (recording rule) and live server (live rule).
void send_schedule(StateKeeper* k) {
  send_list(k, k->saver_id, own_state(k, STATE_SCHEDULE, state_keeper_record_allowed(k)));
  send_list(k, k->online_id, own_state(k, STATE_SCHEDULE, state_keeper_live_allowed(k)));
}

// States 16..19 to one queue: the stored values, or 0.
void send_cameras(StateKeeper* k, int32_t q, bool zero) {
  for (uint32_t c = 0; c < STATE_CAMERA_COUNT; ++c) {
    uint32_t s = STATE_CAMERA_RECORD_0 + c;
    send_to(k, q, own_state(k, s, zero ? 0 : k->state[s], zero ? 0 : k->common[s]));
  }
}

// After a change of common[]: state 20 to the serial alarm program when the
// general event changed.
void update_general_event(StateKeeper* k) {
  uint8_t evt = 0;
  for (uint32_t s = 0; s < STATE_TABLE_SIZE; ++s) {
    if (k->common[s] != 0) {
      evt = 1;
      break;
    }
  }
  if (evt != k->common_evt) {
    send_to(k, k->rsevent_id, own_state(k, STATE_GENERAL_EVENT, evt));
    send_observers(k, own_state(k, STATE_GENERAL_EVENT, evt));
    k->common_evt = evt;
  }
}

// A refusal's log line, unless the same client was refused the same class
// just before (a client that registers again and again).
void log_refusal(StateKeeper* k, int32_t q, int32_t cls, const char* fmt) {
  if (k->last_refused_q == q && k->last_refused_class == cls) return;
  k->last_refused_q = q;
  k->last_refused_class = cls;
  dv::log_msg(fmt, q);
}

void do_register(StateKeeper* k, const StateMessage& m) {
  int32_t q = m.reply_id;
  if (q < 1) {
    dv::log_msg("Can't connect client with broken id");
    return;
  }
  const bool asks = (m.reserved[0] & STATE_REG_ANSWER) != 0;
  const bool system = (m.reserved[0] & STATE_REG_SYSTEM) != 0;
  if (asks) {
    // With the table full the oldest entry gives way (it is then only not
    // told of a drop).
    dv::id_remember(k->askers, STATE_MAX_ASKERS, q);
    list_remove(k->dropped, q);  // it registers anew: nothing left to tell
  }
  // Admission first: the answer goes out before any state it brings.
  uint8_t result = STATE_ADMITTED;
  const char* refusal = nullptr;
  switch (m.kind) {
    case STATE_CLASS_SAVER:
      if (!list_add(k, k->saver_id, q)) {
        result = STATE_REFUSED_FULL;
        refusal = "Can't attach client %d, max clients connected\n";
      }
      break;
    case STATE_CLASS_ONLINE: {
      // Viewers (a live server per client connection) leave the reserve to
      // the system's own live servers.
      const int limit = system ? STATE_MAX_CLIENTS : STATE_MAX_CLIENTS - STATE_SYSTEM_RESERVE;
      if (!has_room(k, k->online_id, q, limit) || !has_room(k, k->clients_notify, q, limit)) {
        result = STATE_REFUSED_FULL;
        refusal = "Error: can't register video.online\n";
      } else {
        list_add(k, k->online_id, q, limit);
        list_add(k, k->clients_notify, q, limit);
      }
      break;
    }
    case STATE_CLASS_CLIENT:
    case STATE_CLASS_CLIENT3:
      if (!list_add(k, k->clients, q)) {
        result = STATE_REFUSED_FULL;
        refusal = "Can't attach client %d, max clients connected\n";
      }
      break;
    case STATE_CLASS_RSEVENT:
      // The slot is taken only while its queue exists: a serial alarm
      // program that died without unregistering can be replaced.
      if (k->rsevent_id != 0 && k->rsevent_id != q && alive(k, k->rsevent_id)) {
        result = STATE_REFUSED_TAKEN;
        refusal = "RSevent already registered";
      } else {
        k->rsevent_id = q;
      }
      break;
    case STATE_CLASS_GENERIC:
      if (k->generic_cli_id != 0 && k->generic_cli_id != q && alive(k, k->generic_cli_id)) {
        result = STATE_REFUSED_TAKEN;
      } else {
        k->generic_cli_id = q;
      }
      break;
    case STATE_CLASS_OBSERVER:
      if (!list_add(k, k->observers, q)) {
        result = STATE_REFUSED_FULL;
        refusal = "Can't attach client %d, max clients connected\n";
      }
      break;
    default:
      result = STATE_REFUSED_BAD;
      dv::log_msg("Unknown client type: %d\n", m.kind);
      break;
  }
  if (asks) send_to(k, q, answer(k, m.kind, result));
  if (result != STATE_ADMITTED) {
    if (refusal != nullptr) log_refusal(k, q, m.kind, refusal);
    return;
  }
  k->last_refused_q = 0;
  switch (m.kind) {
    case STATE_CLASS_SAVER:
      send_schedule(k);
      break;
    case STATE_CLASS_ONLINE:
      send_schedule(k);
      send_cameras(k, q, false);
      break;
    case STATE_CLASS_RSEVENT:
      if (k->generic_cli_id == 0) send_cameras(k, q, false);
      break;
    case STATE_CLASS_GENERIC:
      send_cameras(k, k->rsevent_id, true);
      break;
    case STATE_CLASS_OBSERVER:
      for (uint32_t i = 0; i < STATE_SERIAL_INPUT_COUNT; ++i) {
        uint32_t s = STATE_SERIAL_INPUT_0 + i;
        send_to(k, q, own_state(k, s, k->state[s], k->common[s], 0, STATE_KIND_REPEAT));
      }
      send_to(k, q, own_state(k, STATE_GENERAL_EVENT, k->common_evt));
      break;
    default:
      break;
  }
}

// Camera states back to 0 (the main recorder left): stored values and alarm
// bytes cleared, receivers told.
void reset_cameras(StateKeeper* k) {
  bool alarm_changed = false;
  for (uint32_t c = 0; c < STATE_CAMERA_COUNT; ++c) {
    uint32_t s = STATE_CAMERA_RECORD_0 + c;
    k->state[s] = 0;
    if (k->common[s] != 0) alarm_changed = true;
    k->common[s] = 0;
    StateMessage m = own_state(k, s, 0);
    send_notify(k, m);
    if (k->generic_cli_id == 0) send_to(k, k->rsevent_id, m);
  }
  if (alarm_changed) update_general_event(k);
}

void do_unregister(StateKeeper* k, const StateMessage& m) {
  int32_t q = m.reply_id;
  if (q < 1) return;
  k->last_refused_q = 0;
  list_remove(k->askers, q, STATE_MAX_ASKERS);
  list_remove(k->dropped, q);
  if (q == k->rsevent_id) {
    k->rsevent_id = 0;
    return;
  }
  if (q == k->generic_cli_id) {
    k->generic_cli_id = 0;
    send_cameras(k, k->rsevent_id, false);
    return;
  }
  list_remove(k->clients, q);
  list_remove(k->clients_notify, q);
  list_remove(k->observers, q);
  for (int i = 0; i < STATE_MAX_CLIENTS; ++i) {
    if (k->saver_id[i] == q) {
      if (i == 0) reset_cameras(k);
      k->saver_id[i] = 0;
    }
    if (k->online_id[i] == q) k->online_id[i] = 0;
  }
}

void do_state(StateKeeper* k, const StateMessage& m) {
  if (m.state >= STATE_TABLE_SIZE) {
    dv::log_msg("Bad state number %u\n", m.state);
    return;
  }
  uint32_t s = m.state;
  uint8_t v = m.value;
  if (m.kind == STATE_KIND_RECORDER) {
    if (v != k->state[s]) {
      send_notify(k, m);
      if (k->generic_cli_id == 0) send_to(k, k->rsevent_id, m);
    }
    k->state[s] = v;
  } else if (m.kind == STATE_KIND_TO_RSEVENT) {
    send_to(k, k->rsevent_id, m);
    return;  // neither stored nor counted for the general event
  } else {
    if (v == k->state[s] && m.hold == 0) return;
    bool input = s >= STATE_SERIAL_INPUT_0 && s < STATE_SERIAL_INPUT_0 + STATE_SERIAL_INPUT_COUNT;
    if (input && m.hold == 0) send_observers(k, m);
    if (m.kind == STATE_KIND_RSEVENT) {
      if (k->generic_cli_id == 0) {
        if (v == 1) send_list(k, k->saver_id, m);
      } else if (send_to(k, k->generic_cli_id, m) != 0) {
        k->generic_cli_id = 0;
        send_cameras(k, k->rsevent_id, false);
      }
    }
    if (m.hold == 0) k->state[s] = v;
  }
  uint8_t a = v ? m.alarm : 0;
  if (a != k->common[s]) {
    k->common[s] = a;
    update_general_event(k);
  }
}

}  // namespace

uint8_t state_keeper_record_allowed(const StateKeeper* k) {
  if (k->past_last_word) return 0;
  return schedule_record_allowed(k->t_mode, k->current_day, k->current_hour) ? 1 : 0;
}

uint8_t state_keeper_live_allowed(const StateKeeper* k) {
  if (k->past_last_word) return 0;
  return schedule_live_allowed(k->t_mode, k->current_day, k->current_hour,
                               ScheduleModeCompare::kUnsigned)
             ? 1
             : 0;
}

namespace {
void mask_at(const StateKeeper* k, time_t t, uint32_t* mask, uint32_t* bit) {
  WeekSchedule w;
  w.mode = k->t_mode;
  std::memcpy(w.day, k->day, sizeof w.day);
  schedule_mask_at(&w, t, mask, bit);
}
}  // namespace

void state_keeper_init(StateKeeper* k, const WeekSchedule& schedule, int32_t own_id, StateIo io,
                       time_t now) {
  *k = StateKeeper{};
  std::memcpy(k->day, schedule.day, sizeof k->day);
  k->t_mode = schedule.mode;
  k->own_id = own_id;
  k->io = io;
  mask_at(k, now, &k->current_day, &k->current_hour);
  state_keeper_clock(k, now);
}

void state_keeper_clock(StateKeeper* k, int64_t now) {
  const bool was = k->past_last_word;
  if (dv::note_past_last_word(now, &k->past_last_word, "the schedule allows nothing") == was) {
    return;
  }
  if (!k->past_last_word) mask_at(k, static_cast<time_t>(now), &k->current_day, &k->current_hour);
  send_schedule(k);
}

void state_keeper_message(StateKeeper* k, const StateMessage& m) {
  tell_dropped(k);
  switch (m.type) {
    case STATE_MSG_STATE:
      do_state(k, m);
      break;
    case STATE_MSG_IGNORED:
      break;
    case STATE_MSG_REGISTER:
      do_register(k, m);
      break;
    case STATE_MSG_UNREGISTER:
      do_unregister(k, m);
      break;
    default:
      dv::log_msg("unknown action: 0x%.8x\n", m.type);
      break;
  }
}

void state_keeper_gop(StateKeeper* k, int32_t gop_time) {
  tell_dropped(k);
  uint32_t mask, bit;
  mask_at(k, static_cast<time_t>(dv::time_from_word(gop_time)), &mask, &bit);
  if (k->past_last_word) {
    // The word tells no time: nothing to evaluate.
  } else if (mask != k->current_day || bit != k->current_hour) {
    k->current_day = mask;
    k->current_hour = bit;
    send_schedule(k);
  }
  // Active serial inputs are repeated once per group so that recorders keep
  // recording while an input stays active.
  for (uint32_t i = 0; i < STATE_SERIAL_INPUT_COUNT; ++i) {
    uint32_t s = STATE_SERIAL_INPUT_0 + i;
    if (k->state[s] != 0) {
      send_list(k, k->saver_id, own_state(k, s, 1, k->common[s], 0, STATE_KIND_REPEAT));
    } else if (k->common[s] != 0) {
      send_list(k, k->saver_id, own_state(k, s, 1, k->common[s], 1, STATE_KIND_REPEAT));
    }
  }
}

void state_keeper_stop(StateKeeper* k) {
  StateMessage m;
  m.type = STATE_MSG_UNREGISTER;
  m.reply_id = k->own_id;
  int32_t sent[6 * STATE_MAX_CLIENTS + 2];
  int n = 0;
  auto tell = [&](int32_t q) {
    if (q < 1) return;
    for (int i = 0; i < n; ++i) {
      if (sent[i] == q) return;
    }
    sent[n++] = q;
    send_to(k, q, m);
  };
  for (int i = 0; i < STATE_MAX_CLIENTS; ++i) {
    tell(k->saver_id[i]);
    tell(k->clients[i]);
    tell(k->clients_notify[i]);
    tell(k->online_id[i]);
    tell(k->observers[i]);
    if (k->dropped[i] != 0 && alive(k, k->dropped[i])) tell(k->dropped[i]);
  }
  // The serial alarm program and its stand-in also end on this notice.
  tell(k->rsevent_id);
  tell(k->generic_cli_id);
}
