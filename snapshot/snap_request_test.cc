// The request checks: who may be answered, the age rules, the field ranges.
#include "snapshot/snap_request.h"

#include <gtest/gtest.h>

#include "lib/platform/time_word.h"

namespace snapbot {
namespace {

TEST(SnapRequest, OnlyASingleOrdinaryProcessMayBeAnswered) {
  // INT32_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in int.
  const std::pair<int32_t, bool> cases[] = {{-2147483647 - 1, false},
                                            {-4711, false},
                                            {-1, false},
                                            {0, false},
                                            {1, false},
                                            {2, true},
                                            {4711, true},
                                            {2147483647, true}};
  for (auto [pid, ok] : cases) EXPECT_EQ(pid_answerable(pid), ok) << pid;
}

TEST(SnapRequest, AgeRules) {
  const int64_t now = 1800000000;
  struct Case {
    int64_t age;
    Age want;
  };
  // Ages 20/21 and 58/59 sit on either side of the two limits; a negative age, a word from the
  // future, can only be too long and never given up, since the give-up rule tests age >=
  // SNAPBOT_CLIENT_WAIT - 1 alone.
  const Case cases[] = {
      {0, Age::kFresh},       {20, Age::kFresh},        {-20, Age::kFresh},
      {21, Age::kTooLong},    {-21, Age::kTooLong},     {30, Age::kTooLong},
      {58, Age::kTooLong},    {59, Age::kClientGaveUp}, {3600, Age::kClientGaveUp},
      {-3600, Age::kTooLong},
  };
  for (const Case& c : cases) {
    // The word is a plain cast of now - age, so the case's age is the distance request_age
    // measures.
    EXPECT_EQ(request_age(now, static_cast<uint32_t>(now - c.age)), c.want) << c.age;
  }
  // Time words past 2038 are read unsigned.
  const int64_t later = 4000000000;  // 2096
  // 4000000000 is above INT32_MAX but below 2^32, so it fits the word only when read unsigned.
  EXPECT_EQ(request_age(later, static_cast<uint32_t>(later - 1)), Age::kFresh);
  // Past 2106-02-07 06:28:15 UTC the clients' words hold at that second.
  for (int64_t past : {int64_t{1} << 32, (int64_t{1} << 32) + 86400}) {
    // now is clamped to dv::kLastWordTime and the client's word holds at that second, so the two
    // meet and the age is 0.
    EXPECT_EQ(request_age(past, dv::time_to_word(past)), Age::kFresh) << past;
    // 0xFFFFFFFFu - 59 lies 59 s below the highest word, so from the clamped now it has reached
    // the give-up age.
    EXPECT_EQ(request_age(past, 0xFFFFFFFFu - 59), Age::kClientGaveUp) << past;
  }
}

TEST(SnapRequest, FieldRanges) {
  struct Case {
    int camera, width, height, quality;
    bool ok;
  };
  // Each false case breaks one bound: camera 4, width 19 or 353, height 19 or 289, quality 0, 101
  // or -5; 400x300 breaks both width and height.
  const Case cases[] = {
      {0, 352, 288, 75, true},  {3, 20, 20, 1, true},      {1, 320, 240, 100, true},
      {4, 352, 288, 75, false}, {0, 19, 288, 75, false},   {0, 353, 288, 75, false},
      {0, 400, 300, 75, false}, {0, 352, 19, 75, false},   {0, 352, 289, 75, false},
      {0, 352, 288, 0, false},  {0, 352, 288, 101, false}, {0, 352, 288, -5, false},
  };
  for (const Case& c : cases) {
    // Ask a{} zeroes the fields that fields_valid does not read.
    Ask a{};
    a.camera = c.camera;
    a.width = c.width;
    a.height = c.height;
    a.quality = c.quality;
    EXPECT_EQ(fields_valid(a), c.ok)
        << c.camera << " " << c.width << "x" << c.height << " q" << c.quality;
  }
}

}  // namespace
}  // namespace snapbot
