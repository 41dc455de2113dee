/*
 * Turns hub notices, schedule and alarm states, and client commands into units on a Spooler, then
 * writes those units to the client socket with non-blocking sendmsg. on_notice decides whether a
 * notice matters: the session must be online, the digest must be sent, a group must have begun and
 * no skip may be pending. It then queues the digest, a group header or a frame's chunks. flush
 * sends from the front of the queue and, before the first byte of a frame, checks the frame's
 * arena stamp and drops lost frames. counter_ holds the byte count for the next group header while
 * units are queued, and recount corrects it from sent_since_marker_ whenever units are dropped.
 */
#include "server/live/live_session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <time.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/le.h"
#include "lib/platform/log.h"
#include "lib/stateclient/state_protocol.h"
#include "server/live/live_digest.h"
#include "server/live/live_wire.h"

namespace dv::live {

// Writes the 13-byte group header at out: the group magic, the group time and the byte counter as
// little-endian words at offsets 0, 4 and 8, and a zero byte at 12. recount later rewrites the
// word at 8 in place while the header is still unsent.
void put_group_header(uint8_t* out, uint32_t gop_time, uint32_t byte_counter) {
  put_u32le(out, kGroupMagic);
  put_u32le(out + 4, gop_time);
  put_u32le(out + 8, byte_counter);
  out[12] = 0;
}

namespace {

// The default clock_, in seconds since an unspecified start. Only differences of it are used, in
// the lag test of queue_group_header.
double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Every stream starts allowed, and forbid clears entries. online_ starts false, so nothing is
// queued until STATE_SCHEDULE arrives with a nonzero value.
LiveSession::LiveSession(int fd, bool only_index)
    : fd_(fd), only_index_(only_index), clock_(monotonic_seconds) {
  std::memset(allowed_, 1, sizeof allowed_);
}

// Stores the view only. base and size bound every offset that send_digest and queue_frame check.
void LiveSession::set_segment(const uint8_t* base, int32_t size, const ArenaTracker* tracker) {
  base_ = base;
  segment_size_ = size;
  tracker_ = tracker;
}

// Only records where the digest lies. It is copied from the segment, and checked, when send_digest
// runs.
void LiveSession::set_digest(int32_t offset, int32_t size) {
  digest_offset_ = offset;
  digest_size_ = size;
}

// The mask keeps any int inside the 256-entry table, so 257 clears entry 1.
void LiveSession::forbid(int stream) { allowed_[stream & 0xFF] = 0; }

// STATE_SCHEDULE switches sending on and off. The four camera-record states set per-channel alarm
// flags, and any_alarm_ is recomputed from all four, so clearing one channel keeps another
// channel's alarm. Other states are ignored.
void LiveSession::on_state(uint32_t state, uint8_t value) {
  if (state == STATE_SCHEDULE) {
    online_ = value != 0;
  } else if (state >= STATE_CAMERA_RECORD_0 && state < STATE_CAMERA_RECORD_0 + 4) {
    channel_alarm_[state - STATE_CAMERA_RECORD_0] = value;
    any_alarm_ = false;
    for (uint8_t a : channel_alarm_) any_alarm_ = any_alarm_ || a != 0;
  }
}

// kNextIndex stops data until the next group header turns it back on. Strip and unstrip set the
// mask that frame_wanted reads. c.stream indexes strip_ directly; the parser yields at most 255
// (STRIP_100 parses as kNone in the tests).
void LiveSession::on_command(const Command& c) {
  switch (c.kind) {
    case CommandKind::kNextIndex:
      data_allowed_ = false;
      break;
    case CommandKind::kStrip:
      strip_[c.stream] = 1;
      break;
    case CommandKind::kUnstrip:
      strip_[c.stream] = 0;
      break;
    case CommandKind::kNone:
      break;
  }
}

// Notices of other kinds are accepted and ignored. The checks run in this order: the offline case,
// a reload (the digest goes now), a group start (the digest if not yet sent, then a header that
// reopens data), and finally frames, which pass only while data is allowed and no skip is pending.
// False comes only from a digest that cannot be read or rewritten.
bool LiveSession::on_notice(const HubMessage& m, uint64_t stamp) {
  if (hub_kind(m.type) != SHM_MSG_TYPE_ACK_MEM) return true;
  if (!online_) {
    // A reload while the schedule forbids sending still moves the digest:
    // the new one goes out before the next group once sending may resume.
    if (m.type & SHM_MSG_FLAG_RELOAD) {
      digest_offset_ = m.offset;
      digest_size_ = m.size;
      digest_sent_ = false;
      data_allowed_ = false;
    }
    return true;
  }
  // While online, a reload sends the new digest at once. Data then stays off until the next group
  // header. Since the digest resets counter_, that header counts from the digest's end.
  if (m.type & SHM_MSG_FLAG_RELOAD) {
    if (!send_digest(m.offset, m.size)) {
      log_msg("Serious fault in CONFIG msg.");
      return false;
    }
    digest_offset_ = m.offset;
    digest_size_ = m.size;
    data_allowed_ = false;
    return true;
  }
  // A group notice also carries the group's key frame. After the header is queued, it falls
  // through to frame_wanted below like any other frame.
  if (m.type & SHM_MSG_FLAG_GOP) {
    if (!digest_sent_ && !send_digest(digest_offset_, digest_size_)) {
      log_msg("Serious fault in HDR INDEX msg.");
      return false;
    }
    queue_group_header(static_cast<uint32_t>(m.gop_time));
    data_allowed_ = true;
    skip_to_group_ = false;
  } else if (!data_allowed_ || skip_to_group_) {
    return true;
  }
  if (frame_wanted(m)) queue_frame(m, stamp);
  return true;
}

// Data stops until the next group, because frames were missed in between. An unchanged digest
// needs nothing. A changed one is stored, and it is sent at once only if a digest has already gone
// out and the schedule is on; otherwise the function returns without sending.
bool LiveSession::on_rejoined(int32_t digest_offset, int32_t digest_size) {
  data_allowed_ = false;
  if (digest_offset == digest_offset_ && digest_size == digest_size_) return true;
  digest_offset_ = digest_offset;
  digest_size_ = digest_size;
  if (!digest_sent_ || !online_) return true;  // goes out with the first group
  if (!send_digest(digest_offset, digest_size)) {
    log_msg("Serious fault in CONFIG msg.");
    return false;
  }
  return true;
}

// Drops stripped and forbidden streams and notices with a negative size. In only-index mode,
// streams 0..3 keep only frame number 0: frame_no 3 on stream 0 is dropped, while stream 16 passes
// whatever its number.
bool LiveSession::frame_wanted(const HubMessage& m) const {
  int stream = hub_stream(m.type);
  if (strip_[stream] || !allowed_[stream] || m.size < 0) return false;
  if (only_index_ && stream <= 3 && m.frame_no != 0) return false;
  return true;
}

// The range check keeps the copy at least a header long and inside both the area before
// HUB_ARENA_START and the attached segment. Subtracting on the right-hand side avoids overflowing
// offset + size. The bytes are copied at once, so later writes to the segment cannot change what
// is queued.
bool LiveSession::send_digest(int32_t offset, int32_t size) {
  if (base_ == nullptr || offset < 0 || size < static_cast<int32_t>(HUB_DIGEST_HEADER) ||
      size > HUB_DIGEST_HALF_SIZE || offset > HUB_ARENA_START - size ||
      offset > segment_size_ - size) {
    return false;
  }
  auto copy = std::make_shared<std::vector<uint8_t>>(base_ + offset, base_ + offset + size);
  if (only_index_) {
    auto rewritten = std::make_shared<std::vector<uint8_t>>();
    if (!rewrite_digest_only_index(copy->data(), copy->size(), rewritten.get())) {
      log_msg("Error: invalid streams size in header!");
      return false;
    }
    copy = rewritten;
  }
  // Anything still queued was framed before this digest. Only a frame already begun must stay, so
  // that the stream remains parseable.
  clean();
  Unit u;
  u.kind = UnitKind::kDigest;
  u.data = copy->data();
  u.data_len = static_cast<uint32_t>(copy->size());
  u.wire = u.data_len;
  u.owner = std::move(copy);
  spool_.push(std::move(u));  // clean() left room
  // The digest is a marker: the next group header counts the bytes after its end, starting from
  // zero.
  counter_ = 0;
  digest_sent_ = true;
  skip_to_group_ = false;
  return true;
}

// Queues a header carrying counter_, the bytes queued since the last marker. The whole header
// lives in head, so it needs no segment bytes and no stamp check. With no clock set, now is 0 and
// the lag test below never fires.
void LiveSession::queue_group_header(uint32_t gop_time) {
  // A whole group still waits unsent, queued long ago: the client has fallen
  // behind (not only paused for a moment), so it skips to this newest group.
  double now = clock_ ? clock_() : 0;
  // Only the oldest unsent header is tested. With kMaxLagSeconds 0.5, a header queued at 0.1 and a
  // new group at 0.7 give a lag of 0.6, so clean() drops all but a begun frame. A lag of 0.2 keeps
  // every group.
  for (size_t i = 0; i < spool_.size(); ++i) {
    const Unit& u = spool_.at(i);
    if (u.kind == UnitKind::kGroupHeader && !u.begun()) {
      if (now - u.queued_at >= kMaxLagSeconds) clean();
      break;
    }
  }
  // A full queue is cleaned first, so the header can find a slot.
  if (spool_.room() == 0) clean();
  Unit u;
  u.kind = UnitKind::kGroupHeader;
  put_group_header(u.head, gop_time, counter_);
  u.head_len = kGroupHeaderSize;
  u.wire = kGroupHeaderSize;
  u.queued_at = now;
  // The push fails only when the kept frame still fills the ring. The header is then lost, and
  // counter_ keeps its value.
  if (!spool_.push(std::move(u))) {
    log_msg("Serious fault in INDEX msg.");
    return;
  }
  // The next header counts from the start of this one, with its own 13 bytes included, the same
  // rule that unit_done and recount apply.
  counter_ = kGroupHeaderSize;
}

// Splits a frame into chunks of at most kMaxChunk payload bytes. Each chunk gets a 4-byte chunk
// word, and a video frame's first chunk also gets a time word. In the tests, a 150000-byte frame
// goes out as 65535, 65535 and 18930 bytes, and a zero-size frame as a single empty chunk.
void LiveSession::queue_frame(const HubMessage& m, uint64_t stamp) {
  int stream = hub_stream(m.type);
  uint32_t size = static_cast<uint32_t>(m.size);
  // Keeps a nonempty payload inside the arena part of the segment. Comparing m.size with
  // segment_size_ - m.offset avoids overflowing offset + size.
  if (size > 0 && (base_ == nullptr || m.offset < HUB_ARENA_START || m.offset > segment_size_ ||
                   m.size > segment_size_ - m.offset)) {
    return;  // a notice that names no bytes of the arena is never trusted
  }
  size_t chunks = size == 0 ? 1 : (size + kMaxChunk - 1) / kMaxChunk;
  // When the frame does not fit, the queue is cleaned, this frame counts as dropped, and
  // skip_to_group_ keeps the rest of its group out too.
  if (spool_.room() < chunks + 1) {  // one unit stays free for a group header
    clean();
    skip_to_group_ = true;
    ++stats_.frames_dropped;
    return;
  }
  // A stream tied to a camera channel shows that channel's record alarm; other streams show the
  // any-alarm. With only channel 1 alarmed, the tests see the bit on streams 1 and 16 and not on
  // 0, 128 or 130.
  int ch = alarm_channel(stream);
  bool alarm = ch >= 0 ? channel_alarm_[ch] != 0 : any_alarm_;
  // The level keeps its low five bits and the alarm bit sits above them, so level 7 becomes 7 |
  // 0x20 in the tests.
  uint8_t level = static_cast<uint8_t>((m.level & 0x1F) | (alarm ? kLevelAlarmBit : 0));
  // A zero-size frame has no payload pointer, so its single chunk carries only its head.
  const uint8_t* p = size > 0 ? base_ + m.offset : nullptr;
  uint32_t left = size;
  for (size_t i = 0; i < chunks; ++i) {
    uint32_t n = left > kMaxChunk ? kMaxChunk : left;
    Unit u;
    u.frame_first = i == 0;
    u.frame_last = i + 1 == chunks;
    put_u32le(u.head, chunk_word(n, level, u.frame_first, u.frame_last, stream));
    u.head_len = 4;
    if (u.frame_first && m.stream_type == T_VIDEO) {
      put_u32le(u.head + 4, video_time_word(m.time_code, m.frame_no));
      u.head_len = 8;
    }
    u.data = p;
    u.data_len = n;
    u.stamp = stamp;
    u.wire = u.head_len + n;
    // counter_ grows by every queued byte, so the next header's count covers this frame. recount
    // corrects it if units are dropped later.
    counter_ += u.wire;
    // The room check above guarantees that these pushes succeed.
    spool_.push(std::move(u));
    if (p != nullptr) p += n;
    left -= n;
  }
  ++stats_.frames_queued;
}

// With no tracker, every payload counts as intact. Otherwise arena_intact judges the stamp against
// the tracker.
bool LiveSession::payload_intact(uint64_t stamp) const {
  return tracker_ == nullptr || arena_intact(tracker_, stamp);
}

// Counts the front units that must stay. Outside a frame, that is one unit if the front unit is
// half sent, else none. Inside a frame, it is every unit up to and including the frame's last
// chunk, which are contiguous because queue_frame pushes them together. If no last chunk is
// queued, every unit is kept.
size_t LiveSession::units_of_frame_in_progress() const {
  if (!in_frame_) return spool_.empty() || !spool_.at(0).begun() ? 0 : 1;
  for (size_t i = 0; i < spool_.size(); ++i) {
    if (spool_.at(i).kind == UnitKind::kChunk && spool_.at(i).frame_last) return i + 1;
  }
  return spool_.size();
}

// Each dropped unit that starts a frame counts as one dropped frame. recount then sets counter_
// from what was really sent plus what remains.
void LiveSession::clean() {
  size_t keep = units_of_frame_in_progress();
  for (size_t i = keep; i < spool_.size(); ++i) {
    if (spool_.at(i).frame_first) ++stats_.frames_dropped;
  }
  spool_.keep(keep);
  recount();
}

// Used when the front frame's stamp fails before any of its bytes went out. It removes chunks from
// the front up to the first non-chunk unit. If only chunks are queued, no group header is waiting,
// so skip_to_group_ keeps later frames of this group out as well.
void LiveSession::drop_lost_frames() {
  size_t end = 0;
  while (end < spool_.size() && spool_.at(end).kind == UnitKind::kChunk) {
    if (spool_.at(end).frame_first) ++stats_.frames_dropped;
    ++end;
  }
  if (end == spool_.size()) skip_to_group_ = true;
  spool_.erase(0, end);
  recount();
}

// Starts from what the client already has: sent_since_marker_. A digest resets the run to 0; an
// unsent header takes the run as its count and restarts it at 13; chunks add their wire size. A
// begun header keeps its count. For example, 20 bytes since a sent header, then a 516-byte chunk
// and a header, gives that header 536.
void LiveSession::recount() {
  uint32_t run = sent_since_marker_;
  for (size_t i = 0; i < spool_.size(); ++i) {
    Unit& u = spool_.at(i);
    if (u.kind == UnitKind::kDigest) {
      run = 0;
    } else if (u.kind == UnitKind::kGroupHeader) {
      if (!u.begun()) put_u32le(u.head + 8, run);
      run = kGroupHeaderSize;
    } else {
      run += u.wire_size();
    }
  }
  counter_ = run;
}

// Mirrors the rules of recount, so both agree on what the client has received since its last
// marker. A frame's last chunk also ends in_frame_.
void LiveSession::unit_done(const Unit& u) {
  stats_.bytes_sent += u.wire_size();
  if (u.kind == UnitKind::kDigest) {
    sent_since_marker_ = 0;
  } else if (u.kind == UnitKind::kGroupHeader) {
    sent_since_marker_ = kGroupHeaderSize;
  } else {
    sent_since_marker_ += u.wire_size();
    if (u.frame_last) {
      in_frame_ = false;
      ++stats_.frames_sent;
    }
  }
}

// When the socket blocks inside a frame, the unsent payload still lies in the segment. Every chunk
// of a frame carries the same stamp, so the front unit's stamp is tested. If it is intact, the
// unsent rests are copied into one shared buffer and the units lose their stamps, so later flushes
// need no check. False makes flush report kFailed.
bool LiveSession::rescue_frame() {
  size_t n = units_of_frame_in_progress();
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const Unit& u = spool_.at(i);
    if (u.stamp != kArenaNoStamp) bytes += u.data_len - u.data_sent;
  }
  if (bytes == 0) return true;
  if (!payload_intact(spool_.at(0).stamp)) return false;
  auto buf = std::make_shared<std::vector<uint8_t>>();
  buf->reserve(bytes);
  for (size_t i = 0; i < n; ++i) {
    const Unit& u = spool_.at(i);
    if (u.stamp != kArenaNoStamp && u.data != nullptr) {
      buf->insert(buf->end(), u.data + u.data_sent, u.data + u.data_len);
    }
  }
  // Slices follow the order of the copy above, so each unit's rest begins where the previous one's
  // ended.
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    Unit& u = spool_.at(i);
    if (u.stamp == kArenaNoStamp) continue;
    uint32_t rest = u.data_len - u.data_sent;
    // The unit now holds its unsent rest only; wire keeps the count.
    u.data = buf->data() + at;
    u.data_len = rest;
    u.data_sent = 0;
    u.owner = buf;
    u.stamp = kArenaNoStamp;
    at += rest;
  }
  return true;
}

// Sends the front unit with one sendmsg of up to two pieces, its unsent head and its unsent
// payload. MSG_DONTWAIT keeps the call from waiting, and MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. kBlocked means units remain; kFailed means a socket error or a frame
// that was lost part-way through.
LiveSession::Flush LiveSession::flush() {
  bool refreshed = false;
  while (!spool_.empty()) {
    Unit& u = spool_.at(0);
    if (u.kind == UnitKind::kChunk && u.frame_first && !u.begun() && u.stamp != kArenaNoStamp) {
      // refreshed allows one refresh per front unit, so the loop cannot spin. It is reset after
      // each pop.
      if (!refreshed && refresh_) {
        refresh_();
        refreshed = true;
        continue;  // the refresh may have changed nothing here, but look again
      }
      if (!payload_intact(u.stamp)) {
        drop_lost_frames();
        continue;
      }
    }
    iovec iov[2];
    int n = 0;
    if (u.head_sent < u.head_len) {
      iov[n].iov_base = u.head + u.head_sent;
      iov[n++].iov_len = u.head_len - u.head_sent;
    }
    if (u.data_sent < u.data_len) {
      iov[n].iov_base = const_cast<uint8_t*>(u.data + u.data_sent);
      iov[n++].iov_len = u.data_len - u.data_sent;
    }
    ssize_t sent = 0;
    // With nothing left to send, sent stays 0 and the unit is finished below.
    if (n > 0) {
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = n;
      sent = ::sendmsg(fd_, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        // EINTR retries the same unit. On EAGAIN, a frame already under way is rescued, so its
        // rest no longer depends on the segment.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (in_frame_ && !rescue_frame()) return Flush::kFailed;
          return Flush::kBlocked;
        }
        return Flush::kFailed;
      }
    }
    // in_frame_ is set only once a byte of the first chunk has left, which clean and rescue_frame
    // rely on to keep that frame.
    if (u.kind == UnitKind::kChunk && u.frame_first && sent > 0) in_frame_ = true;
    size_t s = static_cast<size_t>(sent);
    // Sent bytes go to the head first, then to the payload. With an 8-byte head of which 3 are
    // sent, sending 400 finishes the head with 5 bytes and leaves data_sent at 395.
    size_t h = u.head_len - u.head_sent;
    if (s >= h) {
      u.head_sent = u.head_len;
      u.data_sent += static_cast<uint32_t>(s - h);
    } else {
      u.head_sent = static_cast<uint8_t>(u.head_sent + s);
    }
    if (!u.done()) {
      if (in_frame_ && !rescue_frame()) return Flush::kFailed;
      return Flush::kBlocked;  // a short send: the socket is full
    }
    unit_done(u);
    spool_.pop();
    refreshed = false;
  }
  return Flush::kIdle;
}

}  // namespace dv::live
