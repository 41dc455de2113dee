/*
 * Tests the alarm board protocol. The cases cover packet bytes and checksums, the probe-answer
 * search, and BoardReceiver over whole, split, corrupted and foreign packets. They also check that
 * garbage leaves at most two kept bytes, and cover input polarity, output bits, and alarm texts
 * whose pattern and name are never treated as formats.
 */
#include "peripherals/serialalarm/board_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dv {
namespace {

using Bytes = std::vector<uint8_t>;

// The sums wrap: 0xFF + 0xC0 = 0x1BF becomes 0xBF.
TEST(BoardProtocol, Packets) {
  struct Case {
    uint8_t address, data;
    Bytes bytes;
  } cases[] = {
      {15, kBoardProbe, {0x0F, 0xC0, 0xCF}}, {255, kBoardProbe, {0xFF, 0xC0, 0xBF}},
      {15, kBoardPoll, {0x0F, 0x80, 0x8F}},  {0, 0, {0, 0, 0}},
      {0xF0, 0x35, {0xF0, 0x35, 0x25}},
  };
  for (const auto& c : cases) {
    BoardPacket p = board_packet(c.address, c.data);
    EXPECT_EQ(Bytes(p.bytes, p.bytes + 3), c.bytes);
    EXPECT_TRUE(board_checksum_ok(p.bytes));
  }
}

// A window is a probe answer only if its data lies in 0x30..0x3F. The status 0x15 has a checksum
// that holds and is still refused.
TEST(BoardProtocol, ProbeReply) {
  struct Case {
    Bytes bytes;
    bool found;
    uint8_t address, data;
  } cases[] = {
      {{0x0F, 0x35, 0x44}, true, 0x0F, 0x35},
      {{0x99, 0x0F, 0x35, 0x44}, true, 0x0F, 0x35},  // a stray byte first
      {{0x0F, 0x35, 0x45}, false, 0, 0},             // checksum
      {{0x0F, 0x15, 0x24}, false, 0, 0},             // a status, not a probe answer
      {{0x0F, 0x35}, false, 0, 0},                   // cut short
      {{}, false, 0, 0},
  };
  for (const auto& c : cases) {
    uint8_t a = 0, d = 0;
    EXPECT_EQ(board_find_probe_reply(c.bytes.data(), c.bytes.size(), &a, &d), c.found);
    if (c.found) {
      EXPECT_EQ(a, c.address);
      EXPECT_EQ(d, c.data);
    }
  }
}

// Feeds the reads in turn; returns every status byte found.
Bytes receive(BoardReceiver* r, const std::vector<Bytes>& reads) {
  Bytes out;
  for (const Bytes& b : reads) {
    uint8_t found[16];
    size_t n = r->feed(b.data(), b.size(), found, sizeof found);
    out.insert(out.end(), found, found + n);
  }
  return out;
}

// All cases use the reply address 0x0F. In "lost byte", the windows 0F 22 0F and 22 0F 14 fail,
// and 0F 14 23 matches.
TEST(BoardReceiver, SlidingWindow) {
  struct Case {
    const char* what;
    std::vector<Bytes> reads;
    Bytes statuses;
  } cases[] = {
      {"one packet", {{0x0F, 0x13, 0x22}}, {0x13}},
      {"two in one read", {{0x0F, 0x11, 0x20, 0x0F, 0x10, 0x1F}}, {0x11, 0x10}},
      {"split 1+2", {{0x0F}, {0x13, 0x22}}, {0x13}},
      {"split 2+1", {{0x0F, 0x13}, {0x22}}, {0x13}},
      {"split 1+1+1", {{0x0F}, {0x13}, {0x22}}, {0x13}},
      {"corrupted byte skipped", {{0x0F, 0x77, 0x0F, 0x13, 0x22}}, {0x13}},
      {"bad checksum", {{0x0F, 0x13, 0x23, 0x0F, 0x12, 0x21}}, {0x12}},
      {"other address", {{0x0E, 0x13, 0x21}}, {}},
      {"probe answer is no status", {{0x0F, 0x33, 0x42}}, {}},
      {"lost byte, next packet whole", {{0x0F, 0x22, 0x0F, 0x14, 0x23}}, {0x14}},
  };
  for (const auto& c : cases) {
    BoardReceiver r(0x0F);
    EXPECT_EQ(receive(&r, c.reads), c.statuses) << c.what;
    EXPECT_LE(r.kept(), 2u) << c.what;
  }
}

// The bytes i * 37 + 1 give a fixed pattern of junk. clear() then drops any kept tail, so it
// cannot join the next packet.
TEST(BoardReceiver, GarbageKeepsAtMostTwoBytes) {
  BoardReceiver r(0x0F);
  Bytes junk(1000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 1);
  receive(&r, {junk});
  EXPECT_LE(r.kept(), 2u);
  r.clear();
  EXPECT_EQ(receive(&r, {{0x0F, 0x1F, 0x2E}}), Bytes{0x1F});
}

TEST(BoardProtocol, InputPolarity) {
  // lock 0 inverts; any other value (negative ones too) does not.
  struct Case {
    uint8_t data;
    int n, lock;
    bool active;
  } cases[] = {
      {0x11, 0, 1, true}, {0x11, 1, 1, false}, {0x10, 0, 0, true},   {0x11, 0, 0, false},
      {0x18, 3, 1, true}, {0x18, 3, -1, true}, {0x10, 3, -1, false}, {0x38, 3, 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board_input_active(c.data, c.n, c.lock), c.active)
        << int(c.data) << " " << c.n << " " << c.lock;
  }
}

// 0x3F is the four camera bits 0..3 together with the general event 0x30.
TEST(BoardProtocol, OutputBits) {
  bool none[4] = {false, false, false, false};
  bool some[4] = {true, false, true, false};
  bool all[4] = {true, true, true, true};
  EXPECT_EQ(board_output_bits(none, false), 0x00);
  EXPECT_EQ(board_output_bits(some, false), 0x05);
  EXPECT_EQ(board_output_bits(all, true), 0x3F);
  EXPECT_EQ(board_output_bits(none, true), 0x30);
}

// The name is inserted as it is and not expanded again, so "%s%n" in a name stays literal.
TEST(BoardProtocol, AlarmTextIsNoFormat) {
  struct Case {
    std::string pattern, name, text;
  } cases[] = {
      {"%s - activating", "Door", "Door - activating"},
      {"", "Door", ""},
      {"no name", "Door", "no name"},
      {"%s/%s", "A", "A/A"},
      {"100%% %s", "x", "100% x"},
      {"%n%d%x%s%", "%s%n", "%n%d%x%s%n%"},  // neither pattern nor name is a format
      {"$(reboot) '%s'", "`id`", "$(reboot) '`id`'"},
  };
  for (const auto& c : cases) EXPECT_EQ(alarm_text(c.pattern, c.name), c.text) << c.pattern;
}

}  // namespace
}  // namespace dv
