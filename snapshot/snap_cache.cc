/*
 * Keeps the 16 cache slots, which change only through these functions. cache_pass is the step
 * taken for each request: it frees expired slots and reports their pictures so the caller can
 * delete the files, then gives the first free slot and a possible reuse hit, and the caller stores
 * a new picture into that free slot with cache_store.
 */
#include "snapshot/snap_cache.h"

namespace snapbot {
namespace {

bool same(const Picture& a, const Picture& b) {
  return a.camera == b.camera && a.width == b.width && a.height == b.height;
}

// Ages are absolute differences, so a clock that stepped back ages a slot just as one that moved
// forward.
int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void cache_clear(Cache* c) {
  for (CacheSlot& s : c->slot) s = CacheSlot{};
}

CachePass cache_pass(Cache* c, const Picture& want, int64_t now, bool reuse) {
  CachePass r;
  for (int i = 0; i < kCacheSlots; ++i) {
    CacheSlot& s = c->slot[i];
    if (s.used && distance(now, s.made) >= kExpireSeconds) {
      r.expired.push_back(s.pic);
      s = CacheSlot{};
    }
    if (!s.used) {
      if (r.free < 0) r.free = i;
      continue;
    }
    // Only the first young, equal slot is taken; a slot that expired above was already reset and
    // took the free branch.
    if (reuse && r.hit < 0 && same(s.pic, want) && distance(now, s.made) < kReuseSeconds) r.hit = i;
  }
  return r;
}

void cache_forget(Cache* c, const Picture& p) {
  for (CacheSlot& s : c->slot) {
    if (s.used && same(s.pic, p)) s = CacheSlot{};
  }
}

std::vector<Picture> cache_forget_all(Cache* c) {
  std::vector<Picture> held;
  for (CacheSlot& s : c->slot) {
    if (s.used) held.push_back(s.pic);
    s = CacheSlot{};
  }
  return held;
}

void cache_store(Cache* c, int slot, const Picture& p, int64_t now) {
  // A free index of -1, as a full cache reports, leaves the cache unchanged.
  if (slot < 0 || slot >= kCacheSlots) return;
  c->slot[slot].pic = p;
  c->slot[slot].made = now;
  c->slot[slot].used = true;
}

}  // namespace snapbot
