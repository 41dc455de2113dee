/*
 * Tests the command receiver and its parsers without sockets. It covers command recognition and
 * transfer codes, LENGTH= parsing at the edges of the cap, and payloads of arbitrary bytes fed in
 * pieces of 1, 3, 7 and 4096 bytes. It also covers zero and refused lengths and over-long lines.
 */
#include "server/setup/setup_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dv::setup {
namespace {

// One recorded event; payload is filled only for kPayloadDone.
struct Seen {
  Event::Type type;
  Command command;
  int64_t length;
  std::string payload;
};

// Feeds text in pieces of `step` bytes and records every event.
std::vector<Seen> run(const std::string& text, size_t step = 4096) {
  // A fresh receiver per call, so each run starts in command mode.
  CommandReceiver rx;
  std::vector<Seen> out;
  for (size_t at = 0; at < text.size(); at += step) {
    std::string piece = text.substr(at, step);
    size_t off = 0;
    // feed stops at every event, so each piece is fed again until it is used up. The payload is
    // copied before a later feed can clear it.
    while (off < piece.size()) {
      Event ev;
      off += rx.feed(piece.data() + off, piece.size() - off, &ev);
      if (ev.type == Event::kNothing) continue;
      out.push_back({ev.type, ev.command, ev.length,
                     ev.type == Event::kPayloadDone ? rx.payload() : std::string()});
    }
  }
  return out;
}

TEST(SetupCommands, LineEndsNameTheCommandInTableOrder) {
  struct Case {
    const char* line;
    Command want;
  } cases[] = {
      {"GET CONFIG\r\n", Command::kGetConfig},
      {"xyzGET CONFIG\r\n", Command::kGetConfig},
      {"GET CONFIG\n", Command::kNone},
      {"GET MD5 OF CONFIG\r\n", Command::kGetMd5OfConfig},
      {"GET NET CONFIG\r\n", Command::kGetNetConfig},
      {"PUT NET CONFIG\r\n", Command::kPutNetConfig},
      {"DO FORMAT\r\n", Command::kDoFormat},
      {"DO FORMAT USB\r\n", Command::kDoFormatUsb},
      {"GET FORMAT USB INFO\r\n", Command::kGetFormatUsbInfo},
      {"get config\r\n", Command::kNone},
      {"GET CONFIG \r\n", Command::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(match_command(c.line), c.want) << c.line;
  // Transfer codes come from the table, and commands without a payload give -1.
  EXPECT_EQ(transfer_code(Command::kPutDiskConfig), kXferDisk);
  EXPECT_EQ(transfer_code(Command::kInstallDeb), kXferInstallDeb);
  EXPECT_EQ(transfer_code(Command::kGetConfig), -1);
}

TEST(SetupCommands, LengthLines) {
  struct Case {
    const char* line;
    LengthParse want;
    int64_t value;
  } cases[] = {
      {"LENGTH=100\r\n", LengthParse::kValue, 100},
      {"LENGTH=0\r\n", LengthParse::kValue, 0},
      {"LENGTH=67108864\r\n", LengthParse::kValue, kMaxPayload},
      {"LENGTH=67108865\r\n", LengthParse::kRefused, 0},
      {"LENGTH=99999999999999999999999\r\n", LengthParse::kRefused, 0},
      {"LENGTH=-5\r\n", LengthParse::kRefused, 0},
      {"LENGTH=abc\r\n", LengthParse::kRefused, 0},
      {"LENGTH=12x\r\n", LengthParse::kRefused, 0},
      {"LENGTH=\r\n", LengthParse::kRefused, 0},
      {"xLENGTH=5\r\n", LengthParse::kNotLengthLine, 0},
      {"GET CONFIG\r\n", LengthParse::kNotLengthLine, 0},
  };
  for (const Case& c : cases) {
    int64_t v = -1;
    EXPECT_EQ(parse_length_line(c.line, &v), c.want) << c.line;
    if (c.want == LengthParse::kValue) {
      EXPECT_EQ(v, c.value) << c.line;
    }
  }
}

TEST(SetupReceiver, PayloadOfAnyBytesArrivesWholeInAnyPieces) {
  // 28 bytes holding a null, CR LF, and lines that look like a command and a length, all of which
  // must arrive as plain data.
  std::string payload("a\0b\r\nGET CONFIG\r\nLENGTH=3\r\nz", 28);
  // The noise line between the command and LENGTH= must be skipped without an event.
  std::string text = "PUT CONFIG\r\nnoise\r\nLENGTH=28\r\n" + payload + "GET RS CONFIG\r\n";
  for (size_t step : {1, 3, 7, 4096}) {
    auto ev = run(text, step);
    // Four events are expected: the command, the payload start, the payload and GET RS CONFIG.
    ASSERT_EQ(ev.size(), 4u) << step;
    EXPECT_EQ(ev[0].command, Command::kPutConfig);
    EXPECT_EQ(ev[1].type, Event::kPayloadStart);
    EXPECT_EQ(ev[1].length, 28);
    EXPECT_EQ(ev[2].type, Event::kPayloadDone);
    EXPECT_EQ(ev[2].payload, payload);
    EXPECT_EQ(ev[3].command, Command::kGetRsConfig);
  }
}

TEST(SetupReceiver, LengthZeroDropsTheTransferSilently) {
  // Three events: the transfer command, the dropped length, and the next command, which is still
  // recognized.
  auto ev = run("PUT CONFIG\r\nLENGTH=0\r\nGET CONFIG\r\n");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].type, Event::kLengthDropped);
  EXPECT_EQ(ev[2].command, Command::kGetConfig);
}

TEST(SetupReceiver, LyingLengthsAreRefused) {
  // 1e9 fails at the 'e', and 67108865 is one above the cap.
  for (const char* bad : {"LENGTH=-1\r\n", "LENGTH=1e9\r\n", "LENGTH=67108865\r\n"}) {
    auto ev = run(std::string("PUT TIMER CONFIG\r\n") + bad);
    ASSERT_EQ(ev.size(), 2u) << bad;
    EXPECT_EQ(ev[1].type, Event::kLengthRefused) << bad;
  }
}

TEST(SetupReceiver, LongLinesAreDroppedAndBareCrLfStartsTheNextLine) {
  std::string text(300, 'x');
  text[256 - 12] = 'G';  // cut away with the first 256 bytes
  auto ev = run(text + "GET CONFIG\r\n");
  ASSERT_EQ(ev.size(), 1u);
  // The 44 bytes after the first 256 start a new line that ends in a command.
  EXPECT_EQ(ev[0].command, Command::kGetConfig);
  // The first 256 bytes end in "GET CO", so only "NFIG\r\n" remains, and it names nothing.
  ev = run(std::string(250, 'x') + "GET CONFIG\r\n");  // 262 bytes: cut in the middle
  EXPECT_TRUE(ev.empty());
  // The bare CR LF stays as the start of the next line, and the suffix match still finds GET
  // CONFIG.
  ev = run("\r\nGET CONFIG\r\n");
  ASSERT_EQ(ev.size(), 1u);
}

}  // namespace
}  // namespace dv::setup
