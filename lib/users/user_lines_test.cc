/*
 * Table-driven checks of SplitStringToCaptionAndParameter and StrTrimQuotes, covering line
 * walking, cutting at the size limits, refused input and trimming at both ends.
 */
#include "lib/users/user_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Split {
  const char* text;
  int start;
  const char* caption;
  const char* value;
  int next;
};

TEST(usersLines, SplitsOneLineAtATime) {
  // Start 21 points at the closing NUL, so the empty last line gives two empty strings and -1.
  const Split cases[] = {
      {"NAME0=admin\nLEVEL0=3\n", 0, "NAME0", "admin", 12},
      {"NAME0=admin\nLEVEL0=3\n", 12, "LEVEL0", "3", 21},
      {"NAME0=admin\nLEVEL0=3\n", 21, "", "", -1},
      {"  KEY = \t value\r\n", 0, "KEY ", "value", 17},         // leading blanks only
      {"PASSWD1=a=b=c", 0, "PASSWD1", "abc", -1},               // further '=' dropped
      {"no separator here\n", 0, "no separator here", "", 18},  // all caption
      {"KEY=\r", 0, "KEY", "", -1},                             // CR before the end
      {"", 0, "", "", -1},
  };
  for (const Split& c : cases) {
    char caption[USER_CAPTION_MAX + 1];
    char value[USER_VALUE_MAX + 1];
    EXPECT_EQ(SplitStringToCaptionAndParameter(c.text, '=', c.start, caption, value), c.next)
        << c.text;
    EXPECT_STREQ(caption, c.caption) << c.text;
    EXPECT_STREQ(value, c.value) << c.text;
  }
}

TEST(usersLines, CutsLongCaptionsAndValues) {
  // The line is 100 + 1 + 2000 + 1 bytes with the line feed last, so the expected next start is
  // 2102, the whole length.
  const std::string line = std::string(100, 'k') + "=" + std::string(2000, 'v') + "\n";
  char caption[USER_CAPTION_MAX + 1];
  char value[USER_VALUE_MAX + 1];
  EXPECT_EQ(SplitStringToCaptionAndParameter(line.c_str(), '=', 0, caption, value),
            static_cast<int>(line.size()));
  EXPECT_EQ(std::string(caption), std::string(USER_CAPTION_MAX, 'k'));
  EXPECT_EQ(std::string(value), std::string(USER_VALUE_MAX, 'v'));
}

TEST(usersLines, RefusesNullTextAndNegativeStart) {
  // The buffers are preset to non-empty strings so the test can see the function clear both even
  // when it refuses its input.
  char caption[USER_CAPTION_MAX + 1] = "x";
  char value[USER_VALUE_MAX + 1] = "y";
  EXPECT_EQ(SplitStringToCaptionAndParameter(nullptr, '=', 0, caption, value), -1);
  EXPECT_EQ(SplitStringToCaptionAndParameter("A=B", '=', -1, caption, value), -1);
  EXPECT_STREQ(caption, "");
  EXPECT_STREQ(value, "");
}

TEST(usersLines, TrimsBlanksAndQuotesAtBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  'secret' ", "secret"}, {"\"'\t x y \"", "x y"}, {"'\"", ""}, {"", ""},
      {"in'side", "in'side"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_STREQ(StrTrimQuotes(s.data()), c.out) << c.in;
  }
  EXPECT_EQ(StrTrimQuotes(nullptr), nullptr);
}

}  // namespace
