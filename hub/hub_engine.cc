#include "hub/hub_engine.h"

#include <cerrno>
#include <cstring>

#include "lib/hubclient/hub_client.h"
#include "lib/platform/ipc.h"
#include "lib/platform/log.h"
#include "lib/platform/time_word.h"

namespace {

void demand_key_frames(HubState* h) { std::memset(h->key_demand, 1, sizeof h->key_demand); }

// A consumer dropped because its queue was full is remembered until it can
// be told (with the table full the oldest entry gives way), and forgotten
// when it connects or leaves.
void forget_dropped(HubState* h, int32_t id) { dv::id_forget(h->dropped, HUB_MAX_CLIENTS, id); }

// Tells every remembered consumer whose queue has room again that it was
// dropped; a queue that is gone is forgotten, a full one tried again at the
// next broadcast.
void tell_dropped(HubState* h) {
  for (int32_t& d : h->dropped) {
    if (d == 0) continue;
    HubMessage n;
    std::memset(&n, 0, sizeof n);
    n.type = SHM_MSG_TYPE_DROPPED;
    n.reply_id = d;
    if (h->io.send(h->io.ctx, d, n) == 0 || errno != EAGAIN) d = 0;
  }
}

// The time word of now. Past the last second a word holds, the GOP times
// stay at that second (said once) instead of wrapping to 1970: the programs
// that keep times refuse to record by their own clocks.
uint32_t now_word(HubState* h) {
  const int64_t now = h->io.now(h->io.ctx);
  dv::note_past_last_word(now, &h->past_last_word, "GOP times held at the last second");
  return dv::time_to_word(now);
}

// Sends a message to every connected consumer, in slot order. A consumer
// whose send fails (queue full, queue gone) is dropped.
void broadcast(HubState* h, const HubMessage& m) {
  tell_dropped(h);
  for (int32_t& slot : h->clients) {
    if (slot == 0) continue;
    if (h->io.send(h->io.ctx, slot, m) != 0) {
      int e = errno;
      dv::log_msg("BCAST %s\n", std::strerror(e));
      if (e == EAGAIN) dv::id_remember(h->dropped, HUB_MAX_CLIENTS, slot);
      slot = 0;
      h->client_class[&slot - h->clients] = HUB_CLASS_UNSPECIFIED;
    }
  }
}

// Steps 2-4 of granting: the GOP countdown, the position (wrapping when the
// room does not fit before the end), the grant itself. Returns 0 when the
// grant was sent (it is then outstanding), -1 with errno when not.
int grant(HubState* h, const HubMessage& req) {
  int stream = hub_stream(req.type);
  if (stream <= HUB_LAST_VIDEO_STREAM) {
    if (--h->gop_countdown <= 0) {
      h->gop_countdown = h->settings.gop;
      demand_key_frames(h);
      h->gop_mark_pending = true;
      if (h->io.kick != nullptr) h->io.kick(h->io.ctx);
    }
  }
  if (static_cast<int64_t>(h->write_pos) + req.size >= h->memsize) h->write_pos = HUB_ARENA_START;

  bool key = h->key_demand[stream] != 0;
  h->key_demand[stream] = 0;
  HubMessage g = req;
  g.type = SHM_MSG_TYPE_ACK_MEM | static_cast<uint32_t>(stream) | (key ? SHM_MSG_FLAG_KEY : 0);
  g.offset = h->write_pos;
  g.level = 0;
  g.stream_type = h->streams.type_bits[stream];
  h->grant_outstanding = true;
  h->grant = g;
  if (h->io.send(h->io.ctx, req.reply_id, g) != 0) {
    int e = errno;
    h->grant_outstanding = false;
    if (key) h->key_demand[stream] = 1;  // the demand stays for the next grant
    errno = e;
    return -1;
  }
  return 0;
}

// Hands the arena to the oldest waiting request whose grant can be sent;
// with none left, no grant is outstanding.
void serve_pending(HubState* h) {
  while (h->ring_head != h->ring_tail) {
    const HubPending& e = h->ring[h->ring_head % HUB_PENDING_SIZE];
    ++h->ring_head;
    HubMessage req;
    std::memset(&req, 0, sizeof req);
    req.type = e.type;
    req.reply_id = e.reply_id;
    req.size = e.size;
    if (grant(h, req) == 0) return;
    dv::log_msg("SHM_MSG_TYPE_REQ_MEM %s\n", std::strerror(errno));
  }
  h->grant_outstanding = false;
}

void ack_mem(HubState* h, const HubMessage& m);

// Looks in the hub queue for the grant holder's acknowledgement (its type
// word is the grant's, with or without the event flag) and handles it now.
// Another producer's acknowledgement of the same type word found on the way
// has no grant either way and is handled (and refused) as it would be later.
bool take_holders_ack(HubState* h) {
  if (h->io.take_queued == nullptr) return false;
  const uint32_t types[2] = {h->grant.type, h->grant.type | SHM_MSG_FLAG_EVENT};
  for (uint32_t type : types) {
    HubMessage a;
    while (h->io.take_queued(h->io.ctx, type, &a) == 1) {
      bool holders = a.reply_id == h->grant.reply_id;
      ack_mem(h, a);
      if (holders) return true;
    }
  }
  return false;
}

void request_mem(HubState* h, const HubMessage& m) {
  // Room that cannot fit into the arena even at its start would make the
  // producer write past the end of the segment.
  if (m.size > h->memsize - HUB_ARENA_START) {
    dv::log_msg("SHM_MSG_TYPE_REQ_MEM size %d does not fit\n", m.size);
    return;
  }
  if (h->grant_outstanding) {
    if (hub_pending_count(h) >= HUB_PENDING_SIZE) {
      dv::log_msg("SHM_MSG_TYPE_REQ_MEM pending requests full, %d refused\n", m.reply_id);
      return;
    }
    h->ring[h->ring_tail % HUB_PENDING_SIZE] = HubPending{m.reply_id, m.size, m.type};
    ++h->ring_tail;
    // A holder that left without acknowledging (its queue is gone) would
    // block every producer: take the grant back. But a producer that
    // acknowledges and exits at once (msgsend) is gone too, while its
    // acknowledgement still waits in the hub queue behind this request:
    // that one is taken first, so the frame is not lost.
    if (h->io.queue_alive != nullptr && !h->io.queue_alive(h->io.ctx, h->grant.reply_id)) {
      if (take_holders_ack(h)) return;
      dv::log_msg("Grant holder %d is gone\n", h->grant.reply_id);
      serve_pending(h);
    }
    return;
  }
  if (grant(h, m) != 0) dv::log_msg("SHM_MSG_TYPE_REQ_MEM %s\n", std::strerror(errno));
}

void ack_mem(HubState* h, const HubMessage& m) {
  int stream = hub_stream(m.type);
  // Only the holder of the grant may acknowledge it; anything else would let
  // a second writer into the arena.
  if (!h->grant_outstanding || m.reply_id != h->grant.reply_id ||
      stream != hub_stream(h->grant.type)) {
    dv::log_msg("SHM_MSG_TYPE_ACK_MEM without a grant from %d\n", m.reply_id);
    return;
  }
  if (!h->streams.configured[stream]) {
    dv::log_msg("STREAM %d is NOT SET!!\n", stream);
  } else if (m.size < 0) {
    // Nothing written, nothing announced.
  } else if (m.size > h->grant.size) {
    dv::log_msg("SHM_MSG_TYPE_ACK_MEM size %d over the %d granted\n", m.size, h->grant.size);
  } else {
    HubMessage n = m;
    n.type &= ~(SHM_MSG_FLAG_GOP | SHM_MSG_FLAG_RELOAD);  // the hub's own flags
    n.offset = h->grant.offset;                           // the frame is where it was granted
    int8_t alarm = h->streams.alarm[stream];
    if (alarm < 0) n.type &= ~SHM_MSG_FLAG_EVENT;
    if (alarm > 0) n.type |= SHM_MSG_FLAG_EVENT;
    if (h->gop_mark_pending) {
      n.type |= SHM_MSG_FLAG_GOP;
      h->gop_time = now_word(h);
      h->gop_mark_pending = false;
    }
    n.gop_time = static_cast<int32_t>(h->gop_time);
    n.stream_type = h->streams.type_bits[stream];
    broadcast(h, n);
    h->write_pos =
        static_cast<int32_t>((static_cast<int64_t>(h->write_pos) + m.size + 3) & ~int64_t{3});
  }
  serve_pending(h);
}

int free_slots(const HubState* h) { return HUB_MAX_CLIENTS - hub_clients_taken(h); }

// Slots a consumer of this class could still take.
int room_for(const HubState* h, int32_t cls) {
  int room = free_slots(h);
  if (cls == HUB_CLASS_VIEWER) {
    int viewers = HUB_MAX_VIEWERS - hub_viewers_taken(h);
    if (viewers < room) room = viewers;
  }
  return room;
}

void answer_connect(HubState* h, int32_t id, int32_t cls, int32_t verdict) {
  HubMessage a;
  std::memset(&a, 0, sizeof a);
  a.type = SHM_MSG_TYPE_CONNECT_ANSWER;
  a.reply_id = id;
  a.size = verdict;
  a.offset = room_for(h, cls);
  if (h->io.send(h->io.ctx, id, a) != 0) {
    dv::log_msg("SHM_MSG_TYPE_CONNECT_ANSWER %s\n", std::strerror(errno));
  }
}

// A connect without a class is the protocol as it was: the first free slot,
// even for a queue already in the table, and no answer. A connect with a
// class is answered, and judged afresh: a queue already in the table gives
// its slot up first, so a client that asks again (after a lost answer, or
// in another class) is never counted twice. Unknown classes count as
// viewers: nobody gets the reserved slots without saying it is the system's.
void connect_client(HubState* h, const HubMessage& m) {
  const int32_t id = m.reply_id;
  int32_t cls = m.size;
  if (cls != HUB_CLASS_UNSPECIFIED && cls != HUB_CLASS_SYSTEM) cls = HUB_CLASS_VIEWER;
  const bool answered = cls != HUB_CLASS_UNSPECIFIED;
  forget_dropped(h, id);
  if (answered) {
    for (int i = 0; i < HUB_MAX_CLIENTS; ++i) {
      if (h->clients[i] != id) continue;
      h->clients[i] = 0;
      h->client_class[i] = HUB_CLASS_UNSPECIFIED;
    }
  }
  if (free_slots(h) == 0) {
    dv::log_msg("!!!!!! NO PLACE TO CLIENT!\n");
    if (answered) answer_connect(h, id, cls, HUB_REFUSED_FULL);
    return;
  }
  if (room_for(h, cls) == 0) {
    dv::log_msg("No place for viewer %d: %d of %d slots kept for the system\n", id,
                free_slots(h), HUB_SYSTEM_RESERVE);
    answer_connect(h, id, cls, HUB_REFUSED_VIEWERS_FULL);
    return;
  }
  for (int i = 0; i < HUB_MAX_CLIENTS; ++i) {
    if (h->clients[i] == 0) {
      h->clients[i] = id;
      h->client_class[i] = cls;
      break;
    }
  }
  if (answered) answer_connect(h, id, cls, HUB_ADMITTED);
}

void disconnect_client(HubState* h, int32_t id) {
  forget_dropped(h, id);
  for (int i = 0; i < HUB_MAX_CLIENTS; ++i) {
    if (h->clients[i] == id) {
      h->clients[i] = 0;
      h->client_class[i] = HUB_CLASS_UNSPECIFIED;
      return;
    }
  }
  dv::log_msg("CLIENT is not found!\n");
}

void reply(HubState* h, const HubMessage& m, const HubMessage& r) {
  if (h->io.send(h->io.ctx, m.reply_id, r) != 0) {
    dv::log_msg("%s %s\n", hub_kind_name(m.type), std::strerror(errno));
  }
}

void reply_text(HubState* h, const HubMessage& m, const char* text) {
  if (h->io.send_text(h->io.ctx, m.reply_id, text) != 0) {
    dv::log_msg("%s %s\n", hub_kind_name(m.type), std::strerror(errno));
  }
}

}  // namespace

int hub_clients_taken(const HubState* h) {
  int n = 0;
  for (int32_t slot : h->clients) n += slot != 0;
  return n;
}

int hub_viewers_taken(const HubState* h) {
  int n = 0;
  for (int i = 0; i < HUB_MAX_CLIENTS; ++i) {
    n += h->clients[i] != 0 && h->client_class[i] == HUB_CLASS_VIEWER;
  }
  return n;
}

void hub_start(HubState* h) {
  std::memset(h->clients, 0, sizeof h->clients);
  std::memset(h->client_class, 0, sizeof h->client_class);
  std::memset(h->dropped, 0, sizeof h->dropped);
  h->ring_head = h->ring_tail = 0;
  h->grant_outstanding = false;
  std::memset(&h->grant, 0, sizeof h->grant);
  h->digest_offset = HUB_DIGEST_HALF_A;
  h->write_pos = HUB_ARENA_START;
  h->gop_countdown = h->settings.gop;
  demand_key_frames(h);
  h->gop_mark_pending = true;
  h->gop_time = 0;
}

void hub_handle(HubState* h, const HubMessage& m) {
  // The hub's own queue is no reply queue: answers sent there would come
  // back as requests.
  if (m.reply_id == 0 || m.reply_id == h->hub_qid) {
    dv::log_msg("INVALID REPLYID!!\n");
    return;
  }
  switch (hub_kind(m.type)) {
    case SHM_MSG_TYPE_REQ_SHM: {
      HubMessage r = m;
      r.reply_id = h->shm_id;
      r.size = h->memsize;
      reply(h, m, r);
      break;
    }
    case SHM_MSG_TYPE_REQ_CONFIG_FILE:
      reply_text(h, m, HUB_CONFIG_FILE);
      break;
    case SHM_MSG_TYPE_REQ_PREFIX:
      reply_text(h, m, h->settings.prefix);
      break;
    case SHM_MSG_TYPE_REQ_CONFIG: {
      HubMessage r = m;
      r.offset = h->digest_offset;
      r.size = h->digest_length;
      reply(h, m, r);
      break;
    }
    case SHM_MSG_TYPE_REQ_MEM:
      request_mem(h, m);
      break;
    case SHM_MSG_TYPE_CONNECT:
      connect_client(h, m);
      break;
    case SHM_MSG_TYPE_DISCONNECT:
      disconnect_client(h, m.reply_id);
      break;
    case SHM_MSG_TYPE_ACK_MEM:
      ack_mem(h, m);
      break;
    default:
      dv::log_msg("Unknown request %d(0x%x)\n", static_cast<int>(m.type), m.type);
      break;
  }
}

int hub_reload(HubState* h) {
  dv::log_msg("(sighup)RELOAD CONFIG FILE\n");
  int32_t next = h->digest_offset == HUB_DIGEST_HALF_A ? HUB_DIGEST_HALF_B : HUB_DIGEST_HALF_A;
  int len = h->io.build_digest(h->io.ctx, h->base + next, &h->streams, &h->settings);
  if (len < 0) {
    dv::log_msg("Unable to reload config!!! exiting!!\n");
    return -1;
  }
  h->digest_offset = next;
  h->digest_length = len;

  HubMessage n;
  std::memset(&n, 0, sizeof n);
  n.type = SHM_MSG_RELOAD_NOTICE;
  n.offset = next;
  n.size = len;
  n.gop_time = static_cast<int32_t>(now_word(h));
  broadcast(h, n);

  h->gop_countdown = h->settings.gop;
  demand_key_frames(h);
  h->gop_mark_pending = true;
  return 0;
}
