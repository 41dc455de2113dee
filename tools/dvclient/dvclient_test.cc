/*
 * Tests that the login answer reader consumes exactly the answer's bytes and classifies it
 * correctly. Also tests how options resolve the role, the port and the role byte, and which
 * command lines are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/dvclient/client_options.h"
#include "tools/dvclient/login_answer.h"

namespace {

// Feeds at most wanted() bytes at a time, so any bytes after the answer stay unread. used counts
// what was consumed until the state leaves kMore or the input runs out.
LoginAnswerReader::State read_all(const std::string& bytes, size_t* used) {
  LoginAnswerReader r;
  *used = 0;
  while (r.state() == LoginAnswerReader::kMore && *used < bytes.size()) {
    size_t n = std::min(r.wanted(), bytes.size() - *used);
    r.feed(bytes.data() + *used, n);
    *used += n;
  }
  return r.state();
}

TEST(dvclientAnswer, ReadsTheAnswerAndNotOneByteMore) {
  using S = LoginAnswerReader::State;
  // The granted case uses 11 bytes for "LENGTH=16\r\n" plus the 16 counted bytes, 27 in all,
  // leaving the trailing bytes unread. Bad input is refused as soon as it is known: after 1 byte
  // for "HELLO" and after 32 bytes for the overlong length.
  const struct {
    std::string bytes;
    S state;
    size_t used;
  } cases[] = {
      {"LENGTH=16\r\nZARN_ANSWER=OK\r\n\xb5\x05\xb5\xb5", S::kGranted, 27},
      {"LENGTH=19\r\nZARN_ANSWER=ERROR\r\nLENGTH=", S::kRefused, 30},
      {"LENGTH=24\r\nZARN_ANSWER=ERROR:text\r\n", S::kRefused, 35},
      {"LENGTH=16\r\nZARN_ANSWER=OK\r", S::kMore, 26},  // cut short
      {"HELLO", S::kBad, 1},                            // not an answer
      {"LENGTH=x\r\n", S::kBad, 10},
      {"LENGTH=16\n", S::kBad, 10},       // no CR
      {"LENGTH=99999\r\n", S::kBad, 14},  // past the limit
      {"LENGTH=0\r\n", S::kBad, 10},
      {"LENGTH=" + std::string(40, '1'), S::kBad, 32},       // too long, stops early
      {"LENGTH=16\r\nZARN_ANSWER=NO\r\n\r\n", S::kBad, 27},  // unknown status
      {"LENGTH=4\r\nOK\r\n", S::kBad, 14},                   // no status word
  };
  for (const auto& c : cases) {
    size_t used = 0;
    EXPECT_EQ(read_all(c.bytes, &used), c.state) << c.bytes;
    EXPECT_EQ(used, c.used) << c.bytes;
  }
}

// The strings live in args for the whole call, so the char pointers taken with data() stay valid
// while parsing.
ClientOptions parse(std::vector<std::string> args, bool* ok, std::string* error) {
  args.insert(args.begin(), "dvclient");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  ClientOptions o;
  *ok = parse_client_options(static_cast<int>(argv.size()), argv.data(), &o, error);
  return o;
}

// --role-byte 5 maps to no role, so the default video.online stays while the port switches to
// 5049. An explicit -P overrides the role-byte port.
TEST(dvclientOptions, RolePortAndRoleByte) {
  const struct {
    std::vector<std::string> args;
    std::string role;
    int port;
    int byte;
  } cases[] = {
      {{"localhost"}, "video.online", 5050, -1},
      {{"--role", "net.setup", "h"}, "net.setup", 5054, -1},
      {{"--role-byte", "2", "h"}, "video.archive", 5049, 2},
      {{"--role-byte", "5", "h"}, "video.online", 5049, 5},
      {{"--role-byte", "10", "-P", "7000", "h"}, "video.online", 7000, 10},
      {{"--role", "jpeg.stream", "--role-byte", "1", "h"}, "jpeg.stream", 5049, 1},
  };
  for (const auto& c : cases) {
    bool ok = false;
    std::string error;
    ClientOptions o = parse(c.args, &ok, &error);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(o.role, c.role);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.role_byte, c.byte);
  }
}

// Each line must fail and leave a message: no host, port 0 or 70000, unknown role, out-of-range or
// non-numeric byte, zero timeout, unknown option, two hosts, and -u without a value.
TEST(dvclientOptions, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"-P", "0", "h"},
      {"-P", "70000", "h"},
      {"--role", "video.qvs", "h"},
      {"--role-byte", "256", "h"},
      {"--role-byte", "x", "h"},
      {"--timeout", "0", "h"},
      {"--bogus", "h"},
      {"h", "other"},
      {"h", "-u"},
  };
  for (const auto& args : bad) {
    bool ok = true;
    std::string error;
    parse(args, &ok, &error);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
