/*
 * Tests the jpeg.stream request parser and the byte-by-byte request reader from tables of cases.
 * Each parse case pairs a line with the verdict it must get. The reader cases go through feed(),
 * which stops at the first step other than kMore, so bytes after a finished or too-long line never
 * reach the reader.
 */
#include "server/jpeg_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace dv::server {
namespace {

using Check = JpegRequestCheck;

struct ParseCase {
  const char* line;
  Check check;
};

// Accepted: tabs, repeated spaces, a plus sign, no space after the command word, and trailing
// text. Each field is then probed just outside its accepted range: camera 0..3, width 21..352,
// height 21..288, quality 1..100, period -1..100000. A lone "-" is not a number, so it makes an
// incorrect command.
TEST(JpegStreamRequest, ChecksNumbersAndRanges) {
  const ParseCase cases[] = {
      {"GET_JPEG_STREAM 0 352 288 75 -1", Check::kOk},
      {"GET_JPEG_STREAM 3 21 21 1 100000", Check::kOk},
      {"GET_JPEG_STREAM\t1  176 144 60 0 and more", Check::kOk},
      {"GET_JPEG_STREAM0 352 288 75 -1", Check::kOk},
      {"GET_JPEG_STREAM +2 +100 +100 +50 +1000", Check::kOk},
      {"", Check::kIncorrectCommand},
      {"GET_JPEG_STREAM", Check::kIncorrectCommand},
      {"GET_JPEG_STREAM 0 352 288 75", Check::kIncorrectCommand},
      {"GET_JPEG_STREAM 0 352 x 75 -1", Check::kIncorrectCommand},
      {"GET_JPEG_STREAM 0 352 288 75 -", Check::kIncorrectCommand},
      {"get_jpeg_stream 0 352 288 75 -1", Check::kIncorrectCommand},
      {" GET_JPEG_STREAM 0 352 288 75 -1", Check::kIncorrectCommand},
      {"GET_JPEG 0 352 288 75 -1", Check::kIncorrectCommand},
      {"GET_JPEG_STREAM 4 352 288 75 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM -1 352 288 75 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 20 288 75 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 353 288 75 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 352 20 75 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 352 289 75 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 352 288 0 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 352 288 101 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 352 288 75 -2", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 352 288 75 100001", Check::kIncorrectRequest},
      // Past int: never wraps into range.
      {"GET_JPEG_STREAM 4294967296 352 288 75 -1", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 352 288 75 99999999999999999999999999", Check::kIncorrectRequest},
      {"GET_JPEG_STREAM 0 352 288 75 -99999999999999999999999999", Check::kIncorrectRequest},
  };
  for (const ParseCase& c : cases) {
    JpegStreamRequest rq;
    EXPECT_EQ(parse_jpeg_stream_request(c.line, &rq), c.check) << c.line;
  }
}

TEST(JpegStreamRequest, KeepsTheValues) {
  JpegStreamRequest rq;
  // ASSERT, so the field checks below never read a request whose parse failed.
  ASSERT_EQ(parse_jpeg_stream_request("GET_JPEG_STREAM 2 176 144 60 250", &rq), Check::kOk);
  EXPECT_EQ(rq.camera, 2);
  EXPECT_EQ(rq.width, 176);
  EXPECT_EQ(rq.height, 144);
  EXPECT_EQ(rq.quality, 60);
  EXPECT_EQ(rq.period, 250);
}

// Feeds bytes until the reader decides; the step and the text then.
std::pair<JpegRequestLine::Step, std::string> feed(const std::string& bytes) {
  JpegRequestLine line;
  JpegRequestLine::Step step = JpegRequestLine::kMore;
  for (char c : bytes) {
    step = line.push(c);
    // Stopping here is why the "C" in "AB\0C" is never pushed.
    if (step != JpegRequestLine::kMore) break;
  }
  return {step, line.text()};
}

// Carriage returns vanish anywhere and count toward no length. NUL ends a line as a line feed
// does. Line ends before any text are skipped. Exactly 255 characters still complete, while a
// 256th gives kTooLong with the text held at 255.
TEST(JpegRequestLine, EndsAndSkips) {
  using S = JpegRequestLine;
  const struct {
    std::string bytes;
    S::Step step;
    std::string text;
  } cases[] = {
      {"AB\n", S::kComplete, "AB"},
      {"A\rB\r\n", S::kComplete, "AB"},
      {std::string("AB\0C", 4), S::kComplete, "AB"},
      {std::string("\n\r\0\nAB\n", 7), S::kComplete, "AB"},
      {"AB", S::kMore, "AB"},
      {std::string(255, 'x') + "\n", S::kComplete, std::string(255, 'x')},
      {std::string(256, 'x'), S::kTooLong, std::string(255, 'x')},
      {std::string(255, 'x') + "\r\r\n", S::kComplete, std::string(255, 'x')},
  };
  for (const auto& c : cases) {
    auto [step, text] = feed(c.bytes);
    EXPECT_EQ(step, c.step) << c.bytes.size();
    EXPECT_EQ(text, c.text) << c.bytes.size();
  }
}

// Even a line feed after kTooLong is refused, and the text stays at kMaxLine, so 'y' was not
// stored.
TEST(JpegRequestLine, TakesNothingAfterBeingTooLong) {
  JpegRequestLine line;
  for (int i = 0; i < 255; ++i) ASSERT_EQ(line.push('x'), JpegRequestLine::kMore);
  EXPECT_EQ(line.push('y'), JpegRequestLine::kTooLong);
  EXPECT_EQ(line.push('\n'), JpegRequestLine::kTooLong);
  EXPECT_EQ(line.text().size(), JpegRequestLine::kMaxLine);
}

}  // namespace
}  // namespace dv::server
