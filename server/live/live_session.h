// One live connection's stream engine: what the hub and statekeeper report goes
// in (notices, states, client commands), units of the live byte stream come
// out on the socket, from a send queue that never holds bytes a producer may
// already have written over.
//
// A client that reads fast gets every frame. A client that falls behind loses
// whole frames, from the first one that cannot be sent intact (or that finds
// the queue full) up to the next group header, and when a whole group has
// waited unsent for half a second the queue jumps to the newest group; a frame that has begun to go
// out is always finished (its unsent rest is copied out of the segment when the socket blocks in
// its middle). Every group header counts exactly the bytes the client receives between it and the
// previous one (the digest's end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lib/hubclient/arena_tracker.h"
#include "lib/hubclient/hub_protocol.h"
#include "server/live/live_commands.h"
#include "server/live/live_spooler.h"

namespace dv::live {

struct SessionStats {
  uint64_t frames_queued = 0;
  uint64_t frames_sent = 0;
  uint64_t frames_dropped = 0;  // queued, then given up
  uint64_t bytes_sent = 0;
};

class LiveSession {
 public:
  LiveSession(int fd, bool only_index);

  // The attached segment; tracker null: every payload counts as intact.
  void set_segment(const uint8_t* base, int32_t size, const ArenaTracker* tracker);
  // Where the digest is (the REQ_CONFIG answer), sent before the first group.
  void set_digest(int32_t offset, int32_t size);
  // Called before a frame starts to go out, so that the tracker knows of
  // every notice queued so far.
  void set_refresh(std::function<void()> refresh) { refresh_ = std::move(refresh); }
  // Seconds of a monotonic clock (tests set their own).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
  // The private filter's table: streams that are never sent.
  void forbid(int stream);

  void on_state(uint32_t state, uint8_t value);
  // A hub notice and its arena stamp. False: a fault that ends the service.
  bool on_notice(const HubMessage& m, uint64_t stamp);
  // The hub dropped us and we connected again: frames were missed, so wait
  // for the next group; a digest that changed meanwhile goes out at once.
  bool on_rejoined(int32_t digest_offset, int32_t digest_size);
  void on_command(const Command& c);

  enum class Flush { kIdle, kBlocked, kFailed };
  // Sends until the queue is empty or the socket would block.
  Flush flush();

  bool has_queued() const { return !spool_.empty(); }
  bool online() const { return online_; }
  const SessionStats& stats() const { return stats_; }
  // For tests.
  const Spooler& spooler() const { return spool_; }
  bool stripped(int stream) const { return strip_[stream & 0xFF] != 0; }

 private:
  bool send_digest(int32_t offset, int32_t size);
  void queue_group_header(uint32_t gop_time);
  void queue_frame(const HubMessage& m, uint64_t stamp);
  bool frame_wanted(const HubMessage& m) const;
  bool payload_intact(uint64_t stamp) const;
  // Drops every unsent unit except the rest of a frame in progress.
  void clean();
  // The first unsent frame is lost: drops it and what follows up to the next
  // group header (all, and waits for the next group, when none is queued).
  void drop_lost_frames();
  // Copies the unsent rest of the frame in progress out of the segment.
  bool rescue_frame();
  // Sets the counts of the unsent group headers and the counter for the next
  // one from what the client really gets.
  void recount();
  void unit_done(const Unit& u);
  size_t units_of_frame_in_progress() const;

  // How long a whole group may wait unsent before the client is taken to
  // have fallen behind.
  static constexpr double kMaxLagSeconds = 0.5;

  int fd_;
  bool only_index_;
  std::function<double()> clock_;
  const uint8_t* base_ = nullptr;
  int32_t segment_size_ = 0;
  const ArenaTracker* tracker_ = nullptr;
  std::function<void()> refresh_;
  int32_t digest_offset_ = -1, digest_size_ = 0;

  uint8_t allowed_[256];
  uint8_t strip_[256] = {};
  bool online_ = false;
  uint8_t channel_alarm_[4] = {};
  bool any_alarm_ = false;
  bool digest_sent_ = false;
  bool data_allowed_ = false;
  bool skip_to_group_ = false;  // frames were lost: nothing until the next group
  bool in_frame_ = false;       // a frame has begun to go out and is not finished

  uint32_t counter_ = 0;            // for the next group header
  uint32_t sent_since_marker_ = 0;  // bytes fully sent since the last marker sent
  Spooler spool_;
  SessionStats stats_;
};

}  // namespace dv::live
