/*
 * Unit tests for the flat settings parser and the shell-style line helpers. They also cover
 * helpers from the settings and maintenance headers: day/hour flag lists, the clock argument,
 * SMART text escaping, package name checks and the test mail text. Each test pins edge cases down
 * with literal inputs.
 */
#include "server/setup/setup_flat.h"

#include <gtest/gtest.h>

#include "server/setup/setup_maintenance.h"
#include "server/setup/setup_settings.h"

namespace dv::setup {
namespace {

TEST(FlatSettings, PayloadLinesFollowTheParsingRules) {
  std::string key39(39, 'K'), key40(40, 'K'), val511(511, 'v'), val512(512, 'v');
  std::string payload = "HOSTNAME=cam1\r\n\nHOSTNAME cam2\nA=b=c\n IPADDR = 1.2.3.4 \r" + key39 +
                        "=1\n" + key40 + "=2\nX=" + val511 + "\nY=" + val512 + "\nEMPTY=\n";
  // The length 17 is given explicitly so the NUL and what follows it are part of the payload.
  payload += std::string("Z=after\0HIDDEN=1\n", 17);
  FlatPairs want = {{"HOSTNAME", "cam1"}, {" IPADDR ", " 1.2.3.4 "},
                    {key39, "1"},         {"X", val511},
                    {"EMPTY", ""},        {"Z", "after"}};
  EXPECT_EQ(parse_flat_settings(payload), want);
}

TEST(FlatSettings, AppendParamAddsOneLineFeed) {
  std::string out;
  AppendParam(&out, "A", "1");
  AppendParam(&out, "B", "2\n");
  AppendParam(&out, "C", "");
  EXPECT_EQ(out, "A=1\nB=2\nC=\n");
}

TEST(FlatSettings, ShellStyleLinesLoseBlanksQuotesAndFurtherSeparators) {
  FlatPairs want = {{"HOSTNAME", "cam1"}, {"PASS", "ab"}, {"Model Number", "DVSIM"}, {"", ""}};
  // Blanks and quotes are trimmed from both sides and the '=' inside "a=b" is dropped. The final
  // empty line gives one empty pair.
  EXPECT_EQ(caption_values("  HOSTNAME = 'cam1'\r\nPASS=\"a=b\"\nModel Number=DVSIM  \n\n", '='),
            want);
  std::string v;
  EXPECT_TRUE(find_caption("\tModel Number:   DVSIM-2500   \n", ':', "Model Number", &v));
  EXPECT_EQ(v, "DVSIM-2500");
}

TEST(FlatSettings, DayAndHourFlags) {
  int d[7];
  split_flags("'1, 0, 1, 1, 1, 0, 0'", d, 7);
  EXPECT_EQ(std::vector<int>(d, d + 7), (std::vector<int>{1, 0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(join_flags(d, 7), "'1, 0, 1, 1, 1, 0, 0'");
  // A short value reads as 0 beyond its end.
  split_flags("'1, 1'", d, 7);
  EXPECT_EQ(std::vector<int>(d, d + 7), (std::vector<int>{1, 1, 0, 0, 0, 0, 0}));
  split_flags("", d, 7);
  EXPECT_EQ(std::vector<int>(d, d + 7), std::vector<int>(7, 0));
}

TEST(FlatSettings, ClockValueIsExactlyFourteenDigits) {
  std::string out;
  // Fourteen digits in the order year, month, day, hour, minute, second become "DD/MM/YYYY
  // hh:mm:ss". Thirteen or fifteen bytes, any non-digit or an empty string are refused.
  EXPECT_TRUE(clock_argument("20070115083000", &out));
  EXPECT_EQ(out, "15/01/2007 08:30:00");
  for (const char* bad : {"2007011508300", "200701150830000", "2007011508300;", "$(reboot)xxxxxx",
                          "20070115 83000", ""}) {
    EXPECT_FALSE(clock_argument(bad, &out)) << bad;
  }
}

TEST(FlatSettings, SmartTextIsEscapedAndBounded) {
  bool cut = true;
  EXPECT_EQ(smart_text("a\tb\nc", &cut), "\"a\\tb\\nc\"");
  EXPECT_FALSE(cut);
  std::string big = smart_text(std::string(5000, '\n'), &cut);
  EXPECT_TRUE(cut);
  // Each of the 5000 line feeds escapes to two bytes; the cut keeps 4091 whole escapes plus the
  // quotes, 8184 bytes, the fuzzer's bound.
  EXPECT_EQ(big.size(), 8182u + 2);  // 4091 escapes, never half of one
}

TEST(FlatSettings, PackageNames) {
  for (const char* ok : {"zarn-web", "lib_c.so+1", "A9"}) EXPECT_TRUE(package_name_ok(ok)) << ok;
  // Empty names are refused, as are names with blanks, shell characters, a leading '-', '/' or a
  // line feed.
  for (const char* bad : {"", "a b", "x;reboot", "$(id)", "-rf", "a/b", "a\nb"}) {
    EXPECT_FALSE(package_name_ok(bad)) << bad;
  }
}

TEST(FlatSettings, TestMailDateIsUtc) {
  // The last two arguments, 0 and 7, appear as the epoch date in UTC and in the Message-ID
  // "0-7@cam".
  std::string m = test_mail_text("to@x", "cam", "from@x", "utf-8", 0, 7);
  EXPECT_NE(m.find("Date: Thu Jan  1 00:00:00 1970 UTC\n"), std::string::npos) << m;
  EXPECT_NE(m.find("From: \"cam\" <from@x>\n"), std::string::npos);
  EXPECT_NE(m.find("Message-ID: 0-7@cam\n"), std::string::npos);
  // The headers end in LF, while the body lines end in CR LF.
  const std::string tail = "Test Message.\r\n\r\nDevice Name: cam\r\n";
  EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
}

}  // namespace
}  // namespace dv::setup
