/*
 * A fixed ring of kCapacity units: first_ indexes the front and count_ the length. Slots past the
 * length are reset to empty Units, so dropped entries release their shared buffers and segment
 * pointers.
 */
#include "server/live/live_spooler.h"

#include <utility>

namespace dv::live {

bool Spooler::push(Unit u) {
  if (count_ == kCapacity) return false;
  ring_[(first_ + count_) % kCapacity] = std::move(u);
  ++count_;
  return true;
}

void Spooler::pop() {
  if (count_ == 0) return;
  ring_[first_] = Unit();
  first_ = (first_ + 1) % kCapacity;
  --count_;
}

void Spooler::keep(size_t n) {
  while (count_ > n) {
    --count_;
    ring_[(first_ + count_) % kCapacity] = Unit();
  }
}

void Spooler::erase(size_t from, size_t to) {
  if (to > count_) to = count_;
  if (from >= to) return;
  size_t gap = to - from;
  for (size_t i = from; i + gap < count_; ++i) at(i) = std::move(at(i + gap));
  keep(count_ - gap);
}

}  // namespace dv::live
