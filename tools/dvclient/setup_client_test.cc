/*
 * Tests the setup client's pure helpers with no connection: set_ini_value's edits of a
 * configuration text, split_setup_answer's cut of an answer body into data and status, and
 * parse_setup_option's turning of command-line words into steps, including the values it refuses.
 */
#include "tools/dvclient/setup_client.h"

#include <gtest/gtest.h>

namespace {

TEST(SetupClient, SetIniValue) {
  const std::string ini =
      "[ common ]\nquant = 1\n[ stream_0 ]\n# quant = 2 in a comment\nQuant = 4\nname = 'x'\n"
      "[ stream_1 ]\nname = 'y'\n";
  // Each case edits a fresh copy of ini. The section and key match without regard to case: 'Quant
  // = 4' becomes 'quant = 9', and 'STREAM_1' finds '[ stream_1 ]'. A '#' line is skipped, a key
  // missing from its section goes in just after the header, and a missing section gives false.
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    const char* want;  // null: refused
  } cases[] = {
      {"stream_0", "quant", "9",
       "[ common ]\nquant = 1\n[ stream_0 ]\n# quant = 2 in a comment\nquant = 9\nname = 'x'\n"
       "[ stream_1 ]\nname = 'y'\n"},
      {"STREAM_1", "quant", "7",
       "[ common ]\nquant = 1\n[ stream_0 ]\n# quant = 2 in a comment\nQuant = 4\nname = 'x'\n"
       "[ stream_1 ]\nquant = 7\nname = 'y'\n"},
      {"stream_9", "quant", "7", nullptr},
  };
  for (const Case& c : cases) {
    std::string text = ini;
    EXPECT_EQ(set_ini_value(&text, c.section, c.key, c.value), c.want != nullptr) << c.section;
    if (c.want != nullptr) {
      EXPECT_EQ(text, c.want) << c.section;
    }
  }
}

TEST(SetupClient, SplitAnswer) {
  std::string data, status;
  // The status is cut at the last marker, so an earlier one stays in the data; a body without the
  // closing CRLF or without any marker is refused.
  ASSERT_TRUE(split_setup_answer("abcZARN_ANSWER=xZARN_ANSWER=OK\r\n", &data, &status));
  EXPECT_EQ(data, "abcZARN_ANSWER=x");
  EXPECT_EQ(status, "OK");
  ASSERT_TRUE(split_setup_answer("ZARN_ANSWER=ERROR:bad\r\n", &data, &status));
  EXPECT_EQ(status, "ERROR:bad");
  EXPECT_FALSE(split_setup_answer("ZARN_ANSWER=OK", &data, &status));
  EXPECT_FALSE(split_setup_answer("OK\r\n", &data, &status));
}

TEST(SetupClient, OptionsBecomeSteps) {
  const char* argv[] = {"dvclient", "--get", "timer",    "--set", "stream_1", "quant",     "11",
                        "--adjust", "2",     "contrast", "40",    "--do",     "format-usb"};
  DvclientSetupOptions o;
  std::string error;
  // Each call leaves i on the last word it took, so the loop's ++i reaches the next option: --get
  // at 1 leaves i at 2, and the next call starts at 3 with --set.
  for (int i = 1; i < 13; ++i) {
    ASSERT_EQ(parse_setup_option(13, const_cast<char**>(argv), &i, &o, &error), 1) << error;
  }
  ASSERT_EQ(o.steps.size(), 4u);
  EXPECT_EQ(o.steps[1].kind, DvclientSetupStep::kSet);
  EXPECT_EQ(o.steps[1].value, "11");
  // Refused: an unknown name, camera 4, an unknown picture setting, '=' in a key, a newline in a
  // value, ';' in an action, and --put without its file.
  for (std::vector<const char*> bad : {std::vector<const char*>{"--get", "nothing"},
                                       {"--adjust", "4", "contrast", "1"},
                                       {"--adjust", "1", "hue", "1"},
                                       {"--set", "s", "a=b", "1"},
                                       {"--set", "s", "k", "a\nb"},
                                       {"--do", "format;reboot"},
                                       {"--put", "config"}}) {
    bad.insert(bad.begin(), "dvclient");
    int i = 1;
    EXPECT_EQ(parse_setup_option(static_cast<int>(bad.size()), const_cast<char**>(bad.data()), &i,
                                 &o, &error),
              -1)
        << bad[1];
  }
}

}  // namespace
