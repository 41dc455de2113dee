/*
 * Converts between the decoded StateMessage and the 19-byte body one field at a time, with
 * explicit little-endian writes, because the state number at body offset 13 is unaligned.
 * state_to_wire and state_from_body add the kernel type word and the size check used on mixed
 * queues.
 */
#include "lib/stateclient/state_protocol.h"

#include <cstring>

#include "lib/platform/le.h"

StateMessage state_message(int32_t kind, int32_t reply_id, uint32_t state, uint8_t value,
                           uint8_t alarm, uint8_t hold) {
  StateMessage m;
  m.type = STATE_MSG_STATE;
  m.kind = kind;
  m.reply_id = reply_id;
  m.state = state;
  m.value = value;
  m.alarm = alarm;
  m.hold = hold;
  return m;
}

void state_encode_body(const StateMessage& m, uint8_t body[STATE_BODY_SIZE]) {
  dv::put_i32le(body + STATE_OFF_KIND, m.kind);       // class or source
  dv::put_i32le(body + STATE_OFF_REPLY, m.reply_id);  // sender's reply queue
  body[STATE_OFF_ALARM] = m.alarm;                    // counts for the general event
  body[STATE_OFF_GENERAL_MARK] = m.general_event_mark;
  std::memcpy(body + STATE_OFF_RESERVED, m.reserved, sizeof m.reserved);
  // Example: state 0x0A0B0C15 becomes bytes 15 0C 0B 0A at body offsets 13 to 16.
  dv::put_u32le(body + STATE_OFF_STATE, m.state);  // unaligned
  body[STATE_OFF_VALUE] = m.value;
  body[STATE_OFF_HOLD] = m.hold;  // 1: pass on, do not store
}

void state_decode_body(long mtype, const uint8_t body[STATE_BODY_SIZE], StateMessage* m) {
  m->type = static_cast<uint32_t>(mtype);
  m->kind = dv::get_i32le(body + STATE_OFF_KIND);
  m->reply_id = dv::get_i32le(body + STATE_OFF_REPLY);
  m->alarm = body[STATE_OFF_ALARM];
  m->general_event_mark = body[STATE_OFF_GENERAL_MARK];
  std::memcpy(m->reserved, body + STATE_OFF_RESERVED, sizeof m->reserved);
  m->state = dv::get_u32le(body + STATE_OFF_STATE);
  m->value = body[STATE_OFF_VALUE];
  m->hold = body[STATE_OFF_HOLD];
}

void state_to_wire(const StateMessage& m, StateWire* w) {
  w->mtype = static_cast<long>(m.type);
  state_encode_body(m, w->body);
}

bool state_from_body(long mtype, const void* body, size_t n, StateMessage* m) {
  // This size check is what separates state messages from the 24-byte hub notices in state_recv;
  // on a mismatch m keeps its old contents.
  if (n != STATE_BODY_SIZE) return false;
  state_decode_body(mtype, static_cast<const uint8_t*>(body), m);
  return true;
}
