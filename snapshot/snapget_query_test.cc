// snapget's CGI query strings: good ones, defaults, and garbage.
#include "snapshot/snapget_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace snapget {
namespace {

TEST(SnapgetQuery, Accepted) {
  struct Case {
    const char* text;
    int camera, width, height, quality;
  };
  // Each row gives the expected fields. A missing key keeps its default (352, 288, 75), escapes
  // decode to digits, empty pairs and unknown keys are skipped, and a repeated camera keeps the
  // last value.
  const Case cases[] = {
      {"camera=0&width=352&height=288&quality=75", 0, 352, 288, 75},
      {"c=3;w=176;h=144;q=1", 3, 176, 144, 1},
      {"camera=1", 1, 352, 288, 75},
      {"&&camera=2&&unknown=zz&=&x", 2, 352, 288, 75},
      {"camera=%31&width=1%32%38%30&height=10", 1, 1280, 10, 75},
      {"height=1024&camera=0&camera=3", 3, 352, 1024, 75},
  };
  for (const Case& c : cases) {
    Query q;
    std::string why;
    ASSERT_TRUE(parse_query(c.text, std::strlen(c.text), &q, &why)) << c.text << ": " << why;
    EXPECT_EQ(q.camera, c.camera) << c.text;
    EXPECT_EQ(q.width, c.width) << c.text;
    EXPECT_EQ(q.height, c.height) << c.text;
    EXPECT_EQ(q.quality, c.quality) << c.text;
  }
}

TEST(SnapgetQuery, Refused) {
  // Each case must fail with a reason: missing camera, out-of-range values, signs or spaces (a '+'
  // decodes to a space), trailing junk, an empty value, broken escapes and an escaped NUL.
  const char* cases[] = {
      "",
      "width=352",
      "camera=4",
      "camera=-1",
      "camera=+1",
      "camera= 1",
      "camera=1x",
      "camera=0&width=9",
      "camera=0&width=1281",
      "camera=0&height=1025",
      "camera=0&quality=0",
      "camera=0&quality=101",
      "camera=99999999999999999999",
      "camera=0&width=",
      "camera=%",
      "camera=%4",
      "camera=%zz",
      "camera=0&width=3%00",
      "camera",
  };
  for (const char* text : cases) {
    Query q;
    std::string why;
    EXPECT_FALSE(parse_query(text, std::strlen(text), &q, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  Query q;
  std::string why;
  // 9 + 1024 = 1033 bytes exceeds kMaxQuery, so it is refused even though a camera is given.
  std::string huge = "camera=0&" + std::string(kMaxQuery, 'a');
  EXPECT_FALSE(parse_query(huge.data(), huge.size(), &q, &why));
  EXPECT_FALSE(parse_query(nullptr, 0, &q, &why));
  // The length given is all there is: no read past it.
  EXPECT_TRUE(parse_query("camera=1&width=99", 8, &q, &why));
  EXPECT_EQ(q.camera, 1);
}

}  // namespace
}  // namespace snapget
