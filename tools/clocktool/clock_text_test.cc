/*
 * Checks parse_clock_text, format_clock_text and parse_offset against fixed tables of inputs and
 * expected results. The fixture pins TZ to a POSIX rule for Central European time before each test
 * and clears it after, so the expected seconds do not depend on the machine's zone. The offset
 * test needs no zone and uses a plain TEST. Each table row is checked in a loop, and the seconds
 * or text are compared only when the call is expected to succeed.
 */
#include "tools/clocktool/clock_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using clocktool::ParseResult;

// Central European time: summer time from the last Sunday of March, 02:00,
// to the last Sunday of October, 03:00.
class ClockText : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset must follow setenv so that mktime and localtime_r pick up the new rule.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

constexpr const char* kDefault = "%d/%m/%Y %H:%M:%S";

TEST_F(ClockText, ParsesEachTextToTheSecondItNames) {
  struct Case {
    const char* text;
    const char* format;
    bool utc;
    ParseResult result;
    int64_t seconds;
  } cases[] = {
      {"01/01/2026 12:00:00", kDefault, false, ParseResult::kOk, 1767265200},
      // Summer time, whatever half of the year the clock is in now.
      {"29/03/2026 12:00:00", kDefault, false, ParseResult::kOk, 1774778400},
      {"01/07/2026 12:00:00", kDefault, false, ParseResult::kOk, 1782900000},
      // The hour that comes twice in October: the second time, standard time.
      {"25/10/2026 02:30:00", kDefault, false, ParseResult::kOk, 1792891800},
      {"25/10/2026 01:30:00", kDefault, false, ParseResult::kOk, 1792891800 - 7200},
      {"29/03/2026 12:00:00", kDefault, true, ParseResult::kOk, 1774785600},
      {"29/03/2026 12:00:00  ", kDefault, false, ParseResult::kOk, 1774778400},
      {"20380119031408", "%Y%m%d%H%M%S", true, ParseResult::kOk, 2147483648LL},
      {"20380119041408", "%Y%m%d%H%M%S", false, ParseResult::kOk, 2147483648LL},
      {"01/01/1970 00:00:00", kDefault, true, ParseResult::kOk, 0},
      {"", kDefault, false, ParseResult::kEmpty, 0},
      {"2026-03-29 12:00:00", kDefault, false, ParseResult::kNoMatch, 0},
      {"29/03/2026 12:00:00 tomorrow", kDefault, false, ParseResult::kNoMatch, 0},
      {"29/03/2026", kDefault, false, ParseResult::kNoMatch, 0},
      {"32/01/2026 12:00:00", kDefault, false, ParseResult::kNoMatch, 0},
      {"10/13/2026 12:00:00", kDefault, false, ParseResult::kNoMatch, 0},
      {"10/01/2026 24:00:00", kDefault, false, ParseResult::kNoMatch, 0},
      // Matches the format but names no second of the clock.
      {"31/02/2026 12:00:00", kDefault, false, ParseResult::kImpossible, 0},
      {"31/04/2026 12:00:00", kDefault, true, ParseResult::kImpossible, 0},
      {"29/02/2026 12:00:00", kDefault, false, ParseResult::kImpossible, 0},
      {"29/03/2026 02:30:00", kDefault, false, ParseResult::kImpossible, 0},  // skipped hour
      {"10/01/2026 12:00:60", kDefault, false, ParseResult::kImpossible, 0},
      {"31/12/1969 23:59:59", kDefault, true, ParseResult::kImpossible, 0},
      {"12:00", "%H:%M", false, ParseResult::kImpossible, 0},  // 1900 and before
  };
  // The two October rows are two hours apart: 01:30 is still summer time (23:30 UTC the day
  // before), and 02:30 is read as standard time (01:30 UTC). 2147483648 is one past the largest
  // 32-bit signed count, so those rows pass only where time_t is wider.
  for (const Case& c : cases) {
    int64_t t = -7;
    EXPECT_EQ(clocktool::parse_clock_text(c.text, c.format, c.utc, &t), c.result)
        << c.text << (c.utc ? " UTC" : " local");
    // Failing rows carry 0 as seconds, and that value is never compared.
    if (c.result == ParseResult::kOk) {
      EXPECT_EQ(t, c.seconds) << c.text;
    }
  }
}

// Counterpart of the 29/02/2026 row: in a leap year that day reads back unchanged and parses.
TEST_F(ClockText, LeapDayOfALeapYear) {
  int64_t t;
  EXPECT_EQ(clocktool::parse_clock_text("29/02/2028 00:00:00", kDefault, true, &t),
            ParseResult::kOk);
  EXPECT_EQ(t, 1835395200);
}

TEST_F(ClockText, FormatsLocalTimeAndUtc) {
  struct Case {
    int64_t t;
    const char* format;
    bool utc;
    bool ok;
    const char* text;
  } cases[] = {
      {1774778400, kDefault, false, true, "29/03/2026 12:00:00"},
      {1774778400, kDefault, true, true, "29/03/2026 10:00:00"},
      {1767265200, "%Y%m%d%H%M%S", false, true, "20260101120000"},
      {2147483648LL, "%Y%m%d%H%M%S", true, true, "20380119031408"},
      {0, "", false, false, ""},
      {0, "%p", false, true, "AM"},
  };
  // Epoch 0 is 01:00 in this zone, hence AM for %p. An empty format produces no bytes and is
  // reported as a failure.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(clocktool::format_clock_text(c.t, c.format, c.utc, &out), c.ok) << c.format;
    if (c.ok) {
      EXPECT_EQ(out, c.text);
    }
  }
  // The result must fit 511 bytes.
  std::string out;
  // 511 literal bytes fit the 512-byte buffer together with its NUL, and 512 bytes do not.
  EXPECT_TRUE(clocktool::format_clock_text(0, std::string(511, 'x'), true, &out));
  EXPECT_FALSE(clocktool::format_clock_text(0, std::string(512, 'x'), true, &out));
}

TEST(ClockOffset, WholeSignedSeconds) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"-3600", true, -3600}, {"+60", true, 60}, {"0", true, 0},
      {"", false, 0},         {"12x", false, 0}, {"abc", false, 0},
      {" 5", false, 0},       {"1.5", false, 0}, {"99999999999999999999", false, 0},
  };
  // The leading-blank, fractional and too-large rows fail for different reasons: parse_offset
  // refuses the blank itself, strtoll stops at the dot, and strtoll reports ERANGE for the long
  // number.
  for (const Case& c : cases) {
    int64_t s = 7;
    EXPECT_EQ(clocktool::parse_offset(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
}

}  // namespace
