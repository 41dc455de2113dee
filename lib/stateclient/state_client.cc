/*
 * Wraps the state protocol in queue calls for statekeeper's clients: each sender fills a
 * StateMessage and passes it to state_send, which encodes it into a StateWire and sends its 19
 * body bytes. state_register_as adds a wait for statekeeper's type-5 answer on the client's reply
 * queue. state_recv reads a reply queue that also holds hub notices and tells the two apart by
 * body size through state_from_body.
 */
#include "lib/stateclient/state_client.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>

int state_open() { return dv::queue_open(STATE_QUEUE_KEY); }

int state_send(int qid, const StateMessage& m, int flags, dv::StopFlags stop) {
  // Ids below 1 are refused before any send, so state_open's -1 or an id of 0 comes back as -2 and
  // never reaches msgsnd.
  if (qid < 1) return -2;
  StateWire w;
  state_to_wire(m, &w);
  return dv::msg_send(qid, &w, STATE_BODY_SIZE, flags, stop) == 0 ? 0 : -1;
}

int state_register(int qid, int32_t client_class, int32_t reply_qid, dv::StopFlags stop) {
  StateMessage m;
  m.type = STATE_MSG_REGISTER;
  m.kind = client_class;
  m.reply_id = reply_qid;
  return state_send(qid, m, 0, stop);
}

int state_register_as(int qid, int32_t client_class, int32_t reply_qid, bool system,
                      int answer_ms, dv::StopFlags stop) {
  // Runs before the registration is sent, so nothing it clears from reply_qid can be the answer to
  // this registration.
  dv::msg_discard(reply_qid, STATE_MSG_REGISTER_ANSWER);
  StateMessage m;
  m.type = STATE_MSG_REGISTER;
  m.kind = client_class;
  m.reply_id = reply_qid;
  m.reserved[0] = static_cast<uint8_t>(STATE_REG_ANSWER | (system ? STATE_REG_SYSTEM : 0));
  if (state_send(qid, m, 0, stop) != 0) return -1;
  // A statekeeper that does not answer admits silently.
  StateMessage a;
  // The callback gives 1 for an accepted answer, 0 to keep waiting and -1 for a receive error.
  // Only type-5 messages are taken, so others stay queued. A type-5 message of the wrong size, for
  // another class, or carrying STATE_DROPPED is read off the queue and ignored.
  const int got = dv::await_answer(answer_ms, stop, [&] {
    MixedWire raw;
    ssize_t n = dv::msg_recv(reply_qid, &raw, STATE_MIXED_BODY_MAX, STATE_MSG_REGISTER_ANSWER,
                             IPC_NOWAIT | MSG_NOERROR, stop);
    if (n < 0) return errno == ENOMSG || errno == EAGAIN ? 0 : -1;
    return state_from_body(raw.mtype, raw.body, static_cast<size_t>(n), &a) &&
                   a.kind == client_class && a.value != STATE_DROPPED
               ? 1
               : 0;
  });
  if (got < 0) return -1;
  // A wait that ends without an accepted answer (got 0) counts as admission.
  return got == 1 ? a.value : STATE_ADMITTED;
}

int state_unregister(int qid, int32_t reply_qid) {
  StateMessage m;
  m.type = STATE_MSG_UNREGISTER;
  m.reply_id = reply_qid;
  return state_send(qid, m, IPC_NOWAIT);
}

int state_report(int qid, int32_t kind, int32_t reply_qid, uint32_t state, uint8_t value,
                 uint8_t alarm, uint8_t hold, dv::StopFlags stop) {
  return state_send(qid, state_message(kind, reply_qid, state, value, alarm, hold), 0, stop);
}

StateRecvResult state_recv(int qid, StateMessage* state, MixedWire* raw, size_t* raw_size,
                           int flags, dv::StopFlags stop) {
  for (;;) {
    ssize_t n = dv::msg_recv(qid, raw, STATE_MIXED_BODY_MAX, 0, flags, stop);
    if (n >= 0) {
      *raw_size = static_cast<size_t>(n);
      if (state_from_body(raw->mtype, raw->body, *raw_size, state)) return STATE_RECV_STATE;
      return STATE_RECV_OTHER;
    }
    if (errno == ENOMSG || (errno == EAGAIN && (flags & IPC_NOWAIT))) return STATE_RECV_NONE;
    if (errno != E2BIG) return STATE_RECV_ERROR;
    // The first message is too long for any of our messages: take it cut
    // short and drop it, else every later receive would stop on it.
    MixedWire scrap;
    if (dv::msg_recv(qid, &scrap, STATE_MIXED_BODY_MAX, 0, MSG_NOERROR | IPC_NOWAIT, stop) < 0 &&
        errno != ENOMSG && errno != EAGAIN) {
      return STATE_RECV_ERROR;
    }
  }
}
