// The picture cache: reuse within 2 s, expiry at 21 s, the first free slot,
// a full cache.
#include "snapshot/snap_cache.h"

#include <gtest/gtest.h>

namespace snapbot {
namespace {

TEST(SnapCache, ReusedWithinTheWindowAndRenewedAfter) {
  Cache c;
  cache_clear(&c);
  const Picture p{1, 320, 240};
  // An empty cache has no hit, and slot 0 is the first free slot.
  CachePass first = cache_pass(&c, p, 1000, true);
  EXPECT_EQ(first.hit, -1);
  EXPECT_EQ(first.free, 0);
  cache_store(&c, first.free, p, 1000);
  EXPECT_EQ(cache_pass(&c, p, 1001, true).hit, 0);
  // 1002 - 1000 = 2 is not below kReuseSeconds, so the picture is made again even though it is far
  // from expiring.
  EXPECT_EQ(cache_pass(&c, p, 1002, true).hit, -1);   // 2 s: made again
  EXPECT_EQ(cache_pass(&c, p, 1001, false).hit, -1);  // --no_cache
  // A height of 241 instead of 240 breaks equality, and on the next line camera 2 does; all three
  // fields must match.
  EXPECT_EQ(cache_pass(&c, {1, 320, 241}, 1001, true).hit, -1);
  EXPECT_EQ(cache_pass(&c, {2, 320, 240}, 1001, true).hit, -1);
  // Slot 0 still holds p after these passes, so slot 1 is the first free one.
  EXPECT_EQ(cache_pass(&c, p, 1001, true).free, 1);
}

TEST(SnapCache, ExpiresAt21SecondsAndReportsTheFiles) {
  Cache c;
  cache_clear(&c);
  cache_store(&c, 0, {0, 352, 288}, 1000);
  cache_store(&c, 1, {1, 176, 144}, 1010);
  // At 1020, slot 0 is 20 s old, one short of kExpireSeconds, so nothing expires and slot 2 is the
  // first free one.
  CachePass at20 = cache_pass(&c, {3, 20, 20}, 1020, true);
  EXPECT_TRUE(at20.expired.empty());
  EXPECT_EQ(at20.free, 2);
  // At 1021, slot 0 reaches 21 s and is freed in the same pass, so it is reported as free.
  CachePass at21 = cache_pass(&c, {3, 20, 20}, 1021, true);
  ASSERT_EQ(at21.expired.size(), 1u);
  EXPECT_EQ(at21.expired[0].camera, 0);
  EXPECT_EQ(at21.free, 0);
  // A clock that went back counts the same distance.
  EXPECT_EQ(cache_pass(&c, {3, 20, 20}, 989, true).expired.size(), 1u);
}

TEST(SnapCache, FullCacheHasNoFreeSlotAndForgetFreesEqualOnes) {
  Cache c;
  cache_clear(&c);
  // Cameras cycle 0 to 3 with widths 20 to 35, so no two slots are equal and the request never
  // hits.
  for (int i = 0; i < kCacheSlots; ++i) cache_store(&c, i, {i % 4, 20 + i, 20}, 1000);
  EXPECT_EQ(cache_pass(&c, {0, 100, 100}, 1001, true).free, -1);
  // Only slot 1 (i = 1) holds camera 1 at 21x20.
  cache_forget(&c, {1, 21, 20});
  EXPECT_EQ(cache_pass(&c, {0, 100, 100}, 1001, true).free, 1);
  // Fifteen slots are still used after the one was forgotten.
  EXPECT_EQ(cache_forget_all(&c).size(), static_cast<size_t>(kCacheSlots - 1));
  EXPECT_EQ(cache_pass(&c, {0, 100, 100}, 1001, true).free, 0);
}

}  // namespace
}  // namespace snapbot
