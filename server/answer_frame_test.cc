/*
 * Checks the frame length: 16 for the bare OK status line, 19 when ERROR or three data bytes add
 * three.
 */
#include "server/answer_frame.h"

#include <gtest/gtest.h>

namespace dv::server {
namespace {

TEST(serverAnswerFrame, CountsDataAndStatusLine) {
  EXPECT_EQ(answer_frame("", "OK"), "LENGTH=16\r\nZARN_ANSWER=OK\r\n");
  EXPECT_EQ(answer_frame("", "ERROR"), "LENGTH=19\r\nZARN_ANSWER=ERROR\r\n");
  EXPECT_EQ(answer_frame("abc", "OK"), "LENGTH=19\r\nabcZARN_ANSWER=OK\r\n");
}

}  // namespace
}  // namespace dv::server
