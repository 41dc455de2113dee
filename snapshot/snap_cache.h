// The pictures snapbot made recently: 16 slots of camera, size and creation
// time. A picture is reused for an equal request within its reuse window and
// forgotten (its file removed by the caller) once it is 21 s old.
#pragma once

#include <cstdint>
#include <vector>

namespace snapbot {

inline constexpr int kCacheSlots = 16;
inline constexpr int64_t kReuseSeconds = 2;    // |now - made| < 2: reused
inline constexpr int64_t kExpireSeconds = 21;  // |now - made| >= 21: forgotten

struct Picture {
  int camera = 0;
  int width = 0;
  int height = 0;
};

struct CacheSlot {
  Picture pic;
  int64_t made = 0;
  bool used = false;
};

struct Cache {
  CacheSlot slot[kCacheSlots];
};

struct CachePass {
  int hit = -1;                  // slot of a reusable picture, or -1
  int free = -1;                 // first free slot, or -1
  std::vector<Picture> expired;  // forgotten now: remove their files
};

void cache_clear(Cache* c);

// One pass over every slot: frees the expired ones, notes the first free
// slot and, when reuse is on, a slot holding an equal picture young enough.
CachePass cache_pass(Cache* c, const Picture& want, int64_t now, bool reuse);

// Frees every slot holding a picture equal to p (it is about to be made
// again).
void cache_forget(Cache* c, const Picture& p);

// Frees every slot; returns what they held.
std::vector<Picture> cache_forget_all(Cache* c);

void cache_store(Cache* c, int slot, const Picture& p, int64_t now);

}  // namespace snapbot
