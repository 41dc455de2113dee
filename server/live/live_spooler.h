// The send queue of one live connection: a ring of units, each a copied header
// of up to 16 bytes and the payload it is followed by (in the shared segment,
// or in a buffer the entry shares ownership of).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/hubclient/arena_tracker.h"

namespace dv::live {

enum class UnitKind : uint8_t { kDigest, kGroupHeader, kChunk };

struct Unit {
  UnitKind kind = UnitKind::kChunk;
  uint8_t head[16] = {};
  uint8_t head_len = 0;
  uint8_t head_sent = 0;
  bool frame_first = false;  // chunks: the frame's first and last chunk
  bool frame_last = false;
  const uint8_t* data = nullptr;
  uint32_t data_len = 0;
  uint32_t data_sent = 0;
  // The arena stamp of the frame whose bytes data points at; kArenaNoStamp
  // when data lies in memory of our own (owner).
  uint64_t stamp = kArenaNoStamp;
  std::shared_ptr<const std::vector<uint8_t>> owner;
  uint32_t wire = 0;     // header and payload bytes the unit puts on the wire
  double queued_at = 0;  // group headers: when they were queued (seconds)

  uint32_t wire_size() const { return wire; }
  bool begun() const { return head_sent > 0 || data_sent > 0; }
  bool done() const { return head_sent == head_len && data_sent == data_len; }
};

class Spooler {
 public:
  static constexpr size_t kCapacity = 1000;

  Spooler() : ring_(kCapacity) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t room() const { return kCapacity - count_; }
  // The i-th unit from the one being sent (0).
  Unit& at(size_t i) { return ring_[(first_ + i) % kCapacity]; }
  const Unit& at(size_t i) const { return ring_[(first_ + i) % kCapacity]; }
  // False when the ring is full (nothing is ever overwritten).
  bool push(Unit u);
  void pop();
  // Keeps the first n units, drops the rest.
  void keep(size_t n);
  // Drops the units [from, to).
  void erase(size_t from, size_t to);

 private:
  std::vector<Unit> ring_;
  size_t first_ = 0;
  size_t count_ = 0;
};

}  // namespace dv::live
