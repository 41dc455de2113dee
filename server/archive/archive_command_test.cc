/*
 * Table-driven tests of the archive command matcher, the hex position and time readers, and
 * CommandBuffer's shift on lines longer than its 256 bytes. The expected values show that a
 * pattern's placeholder fixes only the argument's length.
 */
#include "server/archive/archive_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dv::server {
namespace {

using C = ArchiveCommand;

// ENABLE_AL matches kEnable because only the two bytes after '_' are counted, and ENABLE_xyz and
// SAFE_MODE_xy match by length alone. GET_LIST yields LIST because the argument is everything
// after the last '_'.
TEST(ArchiveCommand, LinesMatchByTheirTail) {
  struct Case {
    const char* line;
    C command;
    const char* argument;
  } cases[] = {
      {"DISABLE_05\r\n", C::kDisable, "05"},
      {"ENABLE_AL\r\n", C::kEnable, "AL"},  // read as hex up to 'L': stream 0x0A
      {"xyzENABLE_ALL\r\n", C::kEnableAll, "ALL"},
      {"DISABLE_ALL\r\n", C::kDisableAll, "ALL"},
      {"ENABLE_xyz\r\n", C::kEnableAll, "xyz"},
      {"GET_LIST\r\n", C::kGetList, "LIST"},
      {"GET_INDEX_0000001200000000\r\n", C::kGetIndex, "0000001200000000"},
      {"GOTO_INDEX_00000012FFFFFFFF\r\n", C::kGotoIndex, "00000012FFFFFFFF"},
      {"GET_PREV_INDEX_0000001200000003\r\n", C::kGetPrevIndex, "0000001200000003"},
      {"GOTO_PREV_INDEX_0000001200000003\r\n", C::kGotoPrevIndex, "0000001200000003"},
      {"GET_TIME_01/02/2026,03:04:05\r\n", C::kGetTime, "01/02/2026,03:04:05"},
      {"GOTO_TIME_01/02/2026,03:04:05\r\n", C::kGotoTime, "01/02/2026,03:04:05"},
      {"GET_FILE_LIST\r\n", C::kGetFileList, "LIST"},
      {"GET_START_STOP\r\n", C::kGetStartStop, "STOP"},
      {"GET_ACTIV_01/02/2026,00:00:00,02/02/2026,00:00:00,100\r\n", C::kGetActiv,
       "01/02/2026,00:00:00,02/02/2026,00:00:00,100"},
      {"GET_PREV_EVENTS_01/02/2026,03:04:05\r\n", C::kGetPrevEvents, "01/02/2026,03:04:05"},
      {"GET_NEXT_EVENTS_01/02/2026,03:04:05\r\n", C::kGetNextEvents, "01/02/2026,03:04:05"},
      {"GET_CUR_EVENTS_01/02/2026,03:04:05\r\n", C::kGetCurEvents, "01/02/2026,03:04:05"},
      {"GET_ALL_EVENTS_01/02/2026,03:04:05,01/02/2026,04:04:05\r\n", C::kGetAllEvents,
       "01/02/2026,03:04:05,01/02/2026,04:04:05"},
      {"SAFE_MODE_ON\r\n", C::kSafeModeOn, "ON"},
      {"SAFE_MODE_xy\r\n", C::kSafeModeOn, "xy"},
      {"SAFE_MODE_OFF\r\n", C::kSafeModeOff, "OFF"},
      // Nothing matches.
      {"ENABLE_1\r\n", C::kNone, ""},
      {"GET_INDEX_00000012000000\r\n", C::kNone, ""},
      {"GET_LIST", C::kNone, ""},
      // An activity query of the wrong length is still one (and refused).
      {"GET_ACTIV_01/02/2026,00:00:00,02/02/2026,00:00:00,1000000\r\n", C::kGetActiv,
       "01/02/2026,00:00:00,02/02/2026,00:00:00,1000000"},
      {"xGET_ACTIV_\r\n", C::kGetActiv, ""},
      {"GET_LIST\n", C::kNone, ""},
      {"\r\n", C::kNone, ""},
      {"", C::kNone, ""},
  };
  for (const Case& c : cases) {
    MatchedCommand m = archive_match_command(c.line);
    EXPECT_EQ(m.command, c.command) << c.line;
    EXPECT_EQ(m.argument, c.argument) << c.line;
  }
}

TEST(ArchiveCommand, EveryLengthAroundEachPattern) {
  for (int i = 1; i <= ARCHIVE_COMMAND_COUNT; ++i) {
    std::string p = archive_command_pattern(static_cast<C>(i));
    // substr(cut + 1) runs from one byte short of the pattern down to empty. Another command may
    // still match, so only this one is excluded.
    for (size_t cut = 0; cut < p.size(); ++cut) {
      // A line shorter than the pattern (its head cut off) never matches it.
      EXPECT_NE(archive_match_command(p.substr(cut + 1)).command, static_cast<C>(i)) << p;
    }
    // Bytes before the tail never matter.
    EXPECT_EQ(archive_match_command("junk" + p).command, static_cast<C>(i)) << p;
    std::string nul = p;
    // The NUL replaces the argument's last character, just before CR LF.
    nul[nul.size() - 3] = '\0';
    if (static_cast<C>(i) == C::kGetActiv) {
      // Taken as an activity query all the same, which its NUL makes refused.
      EXPECT_NE(archive_match_command(nul).argument.find('\0'), std::string::npos);
    } else if (p.find('_') != std::string::npos) {
      EXPECT_NE(archive_match_command(nul).command, static_cast<C>(i)) << p;
    }
  }
}

TEST(ArchiveCommand, Positions) {
  struct Case {
    const char* arg;
    uint32_t file;
    int32_t index;
  } cases[] = {
      {"0000001200000000", 0x12, 0},
      {"00000012FFFFFFFF", 0x12, -1},
      {"abcdef0180000000", 0xabcdef01, INT32_MIN},
      {"zz00000000000007", 0, 7},
      {"12xxxxxx000000zz", 0x12, 0},
  };
  for (const Case& c : cases) {
    // f and i start at 99 to show both are written even when a part has no digits. 80000000 is
    // INT32_MIN through the cast; 12xxxxxx stops at x, giving 0x12, and 000000zz gives 0.
    uint32_t f = 99;
    int32_t i = 99;
    archive_parse_position(c.arg, &f, &i);
    EXPECT_EQ(f, c.file) << c.arg;
    EXPECT_EQ(i, c.index) << c.arg;
  }
}

TEST(ArchiveCommand, Times) {
  // With TZ set to UTC0, local time is UTC, so the expected values are plain seconds since 1970.
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    const char* text;
    int64_t t;
  } cases[] = {
      {"01/01/1970,00:00:00", 0},
      {"13/12/2026,14:48:44", 1797173324},
      {"29/02/2028,23:59:59", 1835481599},
      {"07/02/2106,06:28:15", 4294967295},
      {"32/13/2025,25:61:61", -1},
      {"29/02/2027,00:00:00", -1},
      {"00/01/2026,00:00:00", -1},
      {"01/01/2026,24:00:00", -1},
      {"01/01/2026,00:60:00", -1},
      {"1/01/2026,00:00:000", -1},
      {"01/01/2026,00:00", -1},
      {"31/12/1969,23:59:59", -1},
  };
  // 2027 is no leap year; 1/01/2026,00:00:000 has a '/' where a digit belongs; 01/01/2026,00:00 is
  // under 19 characters; and 1969 is before the allowed years. 07/02/2106,06:28:15 is 2^32 - 1
  // seconds.
  for (const Case& c : cases) EXPECT_EQ(archive_parse_time(c.text), c.t) << c.text;
}

TEST(ArchiveCommand, LongLinesKeepEveryByteOfTheirTail) {
  CommandBuffer b;
  // The line has 1028 bytes. The fill reaches 256, and each further 128 bytes cause one shift,
  // leaving 132 bytes. 1028 % 128 is 4, so the last 4 bytes are compared.
  std::string line = std::string(1000, 'x') + "GET_INDEX_0000001200000003\r\n";
  bool done = false;
  int shifts = 0;
  for (char ch : line) {
    bool shifted = false;
    done = b.add(static_cast<uint8_t>(ch), &shifted);
    shifts += shifted;
  }
  ASSERT_TRUE(done);
  EXPECT_GT(shifts, 0);
  EXPECT_LE(b.size(), CommandBuffer::kSize);
  EXPECT_EQ(b.line().substr(b.line().size() - line.size() % 128),
            line.substr(line.size() - line.size() % 128));
  MatchedCommand m = archive_match_command(b.line());
  EXPECT_EQ(m.command, C::kGetIndex);
  EXPECT_EQ(m.argument, "0000001200000003");

  // A pattern that spans the shift point is still whole.
  for (size_t pad = 200; pad < 300; ++pad) {
    b.clear();
    // With the 33-byte pattern the lines run from 233 to 332 bytes, so they see no shift, a shift
    // at byte 257 inside the pattern, or one before it.
    std::string l = std::string(pad, 'y') + "GET_PREV_INDEX_0000001200000003\r\n";
    for (char ch : l) done = b.add(static_cast<uint8_t>(ch));
    ASSERT_TRUE(done) << pad;
    EXPECT_EQ(archive_match_command(b.line()).command, C::kGetPrevIndex) << pad;
  }
}

}  // namespace
}  // namespace dv::server
