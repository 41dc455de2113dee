/*
 * Tests reading timer files, the record and live rules, local weekday and hour lookup under chosen
 * TZ settings, and the packed digest text. The fixture gives each test a fresh temporary directory
 * with a timer.ini path, which Write fills and TearDown removes. Tests that change TZ call tzset
 * so localtime_r sees the new zone.
 */
#include "lib/schedule/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// SetUp runs before each TEST_F and TearDown after it, so no test sees another's file.
class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/schedule_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/timer.ini";
  }
  void TearDown() override {
    // The file goes first because rmdir only removes an empty directory; after a test has already
    // deleted the file, remove just fails and the result is ignored.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string Pack(const WeekSchedule& s) {
    // 64 bytes hold a mode of a few digits, the comma, the 42 hex digits and the NUL.
    char buf[64];
    schedule_pack(&s, buf, sizeof buf);
    return buf;
  }
  std::string dir_, path_;
};

TEST_F(ScheduleTest, MondayFirstAndLastHour) {
  Write("[common]\nmode=2\n[monday]\nh0=1\nh23=1\n");
  WeekSchedule s;
  ScheduleReadStatus st;
  ASSERT_EQ(schedule_read(&s, path_.c_str(), &st), 0);
  EXPECT_TRUE(st.file_opened);
  EXPECT_EQ(st.mode_result, 0);
  EXPECT_EQ(s.mode, 2);
  // 0x800001 is bit 23 plus bit 0, that is h23 and h0 of monday (C weekday 1).
  EXPECT_EQ(s.day[1], 0x800001u);
  for (int d : {0, 2, 3, 4, 5, 6}) EXPECT_EQ(s.day[d], 0u) << d;
  // 0x800001 reversed is itself, so monday gives "800001" and the six empty days give 36 zeros.
  EXPECT_EQ(Pack(s), "2,800001" + std::string(36, '0'));
}

TEST_F(ScheduleTest, PackReversesBitsAndOrdersMondayToSunday) {
  // Spaces around '=' are accepted, h0=5 counts as on, h2=0 as off, and h12 = -1 as on.
  Write(
      "[common]\nmode = 0\n"
      "[sunday]\nh1=1\n"
      "[monday]\nh0=5\nh2=0\n"
      "[saturday]\nh12 = -1\n");
  WeekSchedule s;
  ASSERT_EQ(schedule_read(&s, path_.c_str()), 0);
  EXPECT_EQ(s.day[0], 0x2u);     // sunday: hour 1
  EXPECT_EQ(s.day[1], 0x1u);     // monday: hour 0; h2=0 is off
  EXPECT_EQ(s.day[6], 0x1000u);  // saturday: hour 12
  // mon tue wed thu fri sat sun, hour h at bit 23-h.
  EXPECT_EQ(Pack(s), "0,800000000000000000000000000000000800400000");
}

TEST_F(ScheduleTest, MissingModeIsTwoAndMissingFileAllowsEverything) {
  Write("[tuesday]\nh3=1\n");
  WeekSchedule s;
  ScheduleReadStatus st;
  ASSERT_EQ(schedule_read(&s, path_.c_str(), &st), 0);
  EXPECT_EQ(st.mode_result, 1);  // no [common] section
  EXPECT_EQ(s.mode, 2);
  EXPECT_EQ(s.day[2], 0x8u);

  std::remove(path_.c_str());
  // A stale mask is planted to show that a failed read still clears every day.
  s.day[2] = 77;
  ASSERT_EQ(schedule_read(&s, path_.c_str(), &st), -1);
  EXPECT_FALSE(st.file_opened);
  EXPECT_EQ(s.mode, SCHEDULE_NO_FILE_MODE);
  for (uint32_t d : s.day) EXPECT_EQ(d, 0u);
  uint32_t mask = 0, bit = 0;
  // All masks are 0, so the three true results come from mode 3 alone.
  schedule_mask_at(&s, 0, &mask, &bit);
  EXPECT_TRUE(schedule_record_allowed(s.mode, mask, bit));
  EXPECT_TRUE(schedule_live_allowed(s.mode, mask, bit, ScheduleModeCompare::kSigned));
  EXPECT_TRUE(schedule_live_allowed(s.mode, mask, bit, ScheduleModeCompare::kUnsigned));
}

TEST(ScheduleRules, RecordAndLiveTable) {
  struct Case {
    int32_t mode;
    uint32_t mask, bit;
    bool record, live_unsigned, live_signed;
  };
  // The -1 rows separate the two comparisons: as unsigned it is 0xFFFFFFFF, which is at least 2,
  // so live is allowed. As signed it follows the hour bit. Recording is allowed because -1 is
  // neither 0 nor 2.
  const Case cases[] = {
      {0, 0, 1, false, false, false}, {0, 1, 1, true, true, true},   {1, 0, 1, true, false, false},
      {2, 0, 1, false, true, true},   {2, 4, 4, true, true, true},   {3, 0, 1, true, true, true},
      {7, 0, 1, true, true, true},    {-1, 0, 1, true, true, false}, {-1, 2, 2, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(schedule_record_allowed(c.mode, c.mask, c.bit), c.record);
    EXPECT_EQ(schedule_live_allowed(c.mode, c.mask, c.bit, ScheduleModeCompare::kUnsigned),
              c.live_unsigned);
    EXPECT_EQ(schedule_live_allowed(c.mode, c.mask, c.bit, ScheduleModeCompare::kSigned),
              c.live_signed);
  }
}

TEST_F(ScheduleTest, NoDaySectionsRecordsNothingInModesZeroAndTwo) {
  Write("[common]\nmode=0\n");
  WeekSchedule s;
  ASSERT_EQ(schedule_read(&s, path_.c_str()), 0);
  // Both schedule-driven modes are checked against every day and hour; s.mode itself is not used
  // here.
  for (int32_t mode : {0, 2}) {
    for (int d = 0; d < 7; ++d) {
      for (int h = 0; h < 24; ++h) EXPECT_FALSE(schedule_record_allowed(mode, s.day[d], 1u << h));
    }
  }
}

TEST(ScheduleMask, LocalTimeGivesWeekdayAndHour) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // Day i holds the value i + 1, so the returned mask identifies the weekday: 2 means index 1,
  // monday.
  WeekSchedule s{2, {1, 2, 3, 4, 5, 6, 7}};
  uint32_t mask = 0, bit = 0;
  schedule_mask_at(&s, 1704715200, &mask, &bit);  // 2024-01-08 12:00 UTC, a monday
  EXPECT_EQ(mask, 2u);
  EXPECT_EQ(bit, 1u << 12);
}

// Both sides of the 2038 rollover and of its year's summer time changes:
// the day and hour come from the 64-bit time, never from a negative one.
TEST(ScheduleMask, DayAndHourAcross2038AndSummerTime) {
  // POSIX TZ rule: CET at UTC+1, CEST in summer, switching on the last sunday of March and of
  // October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // Day i has only bit i set, so mask 1u << wday checks the weekday, and bit checks the hour on
  // its own.
  WeekSchedule s{0, {1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 5, 1u << 6}};
  struct Case {
    time_t t;
    int wday, hour;
  };
  const Case cases[] = {
      {2147483647, 2, 4},  // 2038-01-19 04:14:07 CET, tuesday
      {2147483648, 2, 4},  // one second later (1901-12-13 21:45 if taken as signed)
      {2153350799, 0, 1},  // 2038-03-28 01:59:59 CET, sunday
      {2153350800, 0, 3},  // 03:00:00 CEST
      {2172099599, 0, 2},  // 2038-10-31 02:59:59 CEST
      {2172099600, 0, 2},  // 02:00:00 CET again
      {4294967295, 0, 7},  // 2106-02-07 07:28:15 CET, the last second of the word
  };
  for (const Case& c : cases) {
    uint32_t mask = 0, bit = 0;
    schedule_mask_at(&s, c.t, &mask, &bit);
    EXPECT_EQ(mask, 1u << c.wday) << c.t;
    EXPECT_EQ(bit, 1u << c.hour) << c.t;
  }
  // UTC0 is restored so later tests in the process do not inherit the CET rule.
  setenv("TZ", "UTC0", 1);
  tzset();
}

TEST(ScheduleMask, ReverseHoursIsItsOwnInverse) {
  // 0x123456 is not symmetric, so a reversal that left it unchanged would fail here.
  for (uint32_t m : {0u, 1u, 0x800000u, 0x123456u, 0xFFFFFFu}) {
    EXPECT_EQ(schedule_reverse_hours(schedule_reverse_hours(m)), m);
  }
  EXPECT_EQ(schedule_reverse_hours(1u), 0x800000u);
}

}  // namespace
