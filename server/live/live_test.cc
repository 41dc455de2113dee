/*
 * Tests the command parser, the digest rewrite for only-index clients, and LiveSession over a
 * socketpair. The session tests write frames, each with its own byte pattern, into a 4 MiB segment
 * held in memory. They feed notices through the session, drain the peer end, and check the bytes
 * with parse_stream, a separate reader of the wire format. The slow-client tests shrink the send
 * buffer and, with a tracker, let the writer lap the segment, then check payloads, header counts
 * and group order.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/hubclient/arena_tracker.h"
#include "lib/hubclient/hub_protocol.h"
#include "lib/platform/le.h"
#include "lib/stateclient/state_protocol.h"
#include "server/live/live_commands.h"
#include "server/live/live_digest.h"
#include "server/live/live_session.h"
#include "server/live/live_wire.h"

namespace dv::live {
namespace {

// ------------------------------------------------------------ commands

Command parse(const std::string& s) { return parse_command_line(s.data(), s.size()); }

// A command is found anywhere in a line ending in CR LF. The stream number is hex, so 0a is 10 and
// FF is 255. Three digits, no digits or non-hex digits give kNone, and so does a space after
// NEXT_INDEX.
TEST(LiveCommands, Lines) {
  struct Case {
    const char* line;
    CommandKind kind;
    int stream;
  } cases[] = {
      {"STRIP_0a\r\n", CommandKind::kStrip, 10},
      {"UNSTRIP_0a\r\n", CommandKind::kUnstrip, 10},
      {"xxSTRIP_f\r\n", CommandKind::kStrip, 15},
      {"STRIP_FF\r\n", CommandKind::kStrip, 255},
      {"STRIP_100\r\n", CommandKind::kNone, -1},
      {"STRIP_\r\n", CommandKind::kNone, -1},
      {"STRIP_zz\r\n", CommandKind::kNone, -1},
      {"NEXT_INDEX\r\n", CommandKind::kNextIndex, -1},
      {"junk NEXT_INDEX\r\n", CommandKind::kNextIndex, -1},
      {"NEXT_INDEX \r\n", CommandKind::kNone, -1},
      {"HELLO\r\n", CommandKind::kNone, -1},
  };
  for (const auto& c : cases) {
    Command got = parse(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    // Only strip and unstrip carry a stream number.
    if (c.kind != CommandKind::kNone && c.kind != CommandKind::kNextIndex) {
      EXPECT_EQ(got.stream, c.stream) << c.line;
    }
  }
}

// Feeds one byte at a time, since a socket may split lines anywhere, and keeps only real commands.
std::vector<Command> feed_all(CommandBuffer* b, const std::string& s) {
  std::vector<Command> out;
  for (char ch : s) {
    Command c = b->feed(static_cast<uint8_t>(ch));
    if (c.kind != CommandKind::kNone) out.push_back(c);
  }
  return out;
}

// An endless line must not stop later lines from being found.
TEST(LiveCommands, BufferFindsLinesAfterAnEndlessOne) {
  CommandBuffer b;
  EXPECT_TRUE(feed_all(&b, std::string(1000, 'x')).empty());
  auto got = feed_all(&b, "STRIP_05\r\nUNSTRIP_05\r\nNEXT_INDEX\r\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, CommandKind::kStrip);
  EXPECT_EQ(got[0].stream, 5);
  EXPECT_EQ(got[1].kind, CommandKind::kUnstrip);
  EXPECT_EQ(got[2].kind, CommandKind::kNextIndex);
  // A line cut short by the buffer's rule still ends in the command's tail.
  got = feed_all(&b, std::string(250, 'y') + "STRIP_07\r\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].stream, 7);
}

// ------------------------------------------------------------ digest

struct Rec {
  int number;
  uint8_t type;
  std::string codec, name, params;
};

// Builds a digest: the magic, then two 16-bit lengths at offsets 4 and 6 (the bytes before the
// trailer, header included, and the trailer itself), a name string, records of number, type and
// three NUL-terminated strings, and a trailer of eight tagged strings. parse_stream finds the
// digest's end from the sum of the two lengths.
std::vector<uint8_t> make_digest(const std::vector<Rec>& recs) {
  std::vector<uint8_t> d(8, 0);
  put_u32le(d.data(), HUB_DIGEST_MAGIC);
  auto str = [&](const std::string& s) {
    d.insert(d.end(), s.begin(), s.end());
    d.push_back(0);
  };
  str("VideoServer");
  for (const auto& r : recs) {
    d.push_back(static_cast<uint8_t>(r.number));
    d.push_back(r.type);
    str(r.codec);
    str(r.name);
    str(r.params);
  }
  size_t trailer = d.size();
  for (int tag = 1; tag <= 8; ++tag) {
    d.push_back(static_cast<uint8_t>(tag));
    str(tag == 4 ? "1,FFFFFF" : "t");
  }
  put_u16le(d.data() + 4, static_cast<uint16_t>(trailer));
  put_u16le(d.data() + 6, static_cast<uint16_t>(d.size() - trailer));
  return d;
}

// The -fdiv and -base_fps options are taken out, and " -base_fps=1 -fdiv=3" is appended, even to
// an empty string. Text that was removed can leave a space behind, as the double space in the
// first case shows.
TEST(LiveDigest, ParamsOfAnOnlyIndexClient) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" -width=720 -height=576 -fdiv=2 -base_fps=25",
       " -width=720 -height=576  -base_fps=1 -fdiv=3"},
      {"-fdiv=2", " -base_fps=1 -fdiv=3"},
      {"-none", "-none -base_fps=1 -fdiv=3"},
      {"", " -base_fps=1 -fdiv=3"},
      {"-base_fps=5 -quant=4", "-quant=4 -base_fps=1 -fdiv=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(only_index_params(c.in), c.out) << c.in;
}

// Sixteen video records check that the output is sized from the records, giving 208 extra bytes.
// The audio record keeps its -fdiv=1.
TEST(LiveDigest, RewriteIsSizedFromItsRecordsForManyVideoStreams) {
  std::vector<Rec> recs;
  for (int n = 0; n < 16; ++n) recs.push_back({n, T_VIDEO, "mpeg4", "cam", " -width=720 -fdiv=1"});
  recs.push_back({16, T_AUDIO, "adpcm", "left", " -fdiv=1"});
  auto d = make_digest(recs);
  std::vector<uint8_t> out;
  ASSERT_TRUE(rewrite_digest_only_index(d.data(), d.size(), &out));
  // Each video record loses "-fdiv=1" (7 bytes) and gains 20.
  EXPECT_EQ(out.size(), d.size() + 16 * 13);
  std::vector<Rec> want = recs;
  for (int n = 0; n < 16; ++n) want[n].params = " -width=720  -base_fps=1 -fdiv=3";
  EXPECT_EQ(out, make_digest(want));
}

// Each of these is refused: a trailer offset past the end, a params string with no NUL before the
// trailer, and a buffer shorter than the 8-byte header. The first refusal is also checked to leave
// out empty.
TEST(LiveDigest, RefusesWhatIsNoWholeDigest) {
  auto d = make_digest({{0, T_VIDEO, "mpeg4", "cam", "-x"}});
  std::vector<uint8_t> out;
  auto bad = d;
  put_u16le(bad.data() + 4, static_cast<uint16_t>(d.size() + 1));
  EXPECT_FALSE(rewrite_digest_only_index(bad.data(), bad.size(), &out));
  EXPECT_TRUE(out.empty());
  bad = d;
  bad[bad.size() - 1] = 'x';  // the params string runs into the trailer
  put_u16le(bad.data() + 4, static_cast<uint16_t>(d.size() - 1));
  put_u16le(bad.data() + 6, 1);
  EXPECT_FALSE(rewrite_digest_only_index(bad.data(), bad.size(), &out));
  EXPECT_FALSE(rewrite_digest_only_index(d.data(), 7, &out));
}

// ------------------------------------------------------------ session

constexpr int32_t kSegment = 4 << 20;  // a small segment laps soon

// A parsed live stream.
struct Frame {
  int stream;
  uint8_t level;
  uint32_t time_word;
  std::vector<uint8_t> payload;
  // The chunk count and lengths record how the frame was split.
  int chunks;
  std::vector<uint32_t> lengths;
};
struct Parsed {
  std::vector<uint8_t> digest;
  std::vector<std::pair<uint32_t, uint32_t>> groups;  // gop_time, counter
  std::vector<uint32_t> counted;                      // bytes really seen before each header
  std::vector<Frame> frames;
  std::vector<std::vector<Frame>> by_group;
  bool ok = true;
  std::string error;
};

// An independent reader of the bytes: digest, then group headers and chunks.
Parsed parse_stream(const std::vector<uint8_t>& b, bool (*is_video)(int)) {
  // fail records the position and returns the partial result with ok false.
  Parsed p;
  size_t pos = 0;
  auto fail = [&](const std::string& e) {
    p.ok = false;
    p.error = e + " at " + std::to_string(pos);
    return p;
  };
  // An empty stream is valid and holds nothing.
  if (b.size() < 8) return b.empty() ? p : fail("short digest");
  if (get_u32le(b.data()) != HUB_DIGEST_MAGIC) return fail("no digest");
  size_t dl = get_u16le(b.data() + 4) + size_t{get_u16le(b.data() + 6)};
  if (b.size() < dl) return fail("digest cut");
  p.digest.assign(b.begin(), b.begin() + static_cast<long>(dl));
  pos = dl;
  uint32_t since = 0;
  Frame* open = nullptr;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return fail("cut word");
    uint32_t w = get_u32le(b.data() + pos);
    // A group header takes 13 bytes. since restarts at 13, so each header's count includes the
    // previous header, the same rule the session uses.
    if (w == kGroupMagic) {
      if (b.size() - pos < 13) return fail("cut header");
      if (open != nullptr) return fail("header inside a frame");
      p.groups.push_back({get_u32le(b.data() + pos + 4), get_u32le(b.data() + pos + 8)});
      p.counted.push_back(since);
      p.by_group.emplace_back();
      since = 13;
      pos += 13;
      continue;
    }
    // As read here, the chunk word holds the length in its low 16 bits, the level in bits 16 to
    // 21, the first and last flags, and the stream in its top byte.
    uint32_t len = w & 0xFFFF;
    bool first = w & kChunkFirst, last = w & kChunkLast;
    int stream = static_cast<int>(w >> 24);
    size_t head = 4;
    // A first chunk must open a frame and a later chunk must continue one, so chunks of two frames
    // can never interleave.
    if (first != (open == nullptr)) return fail("chunk flags out of order");
    if (first) {
      p.frames.push_back({stream, static_cast<uint8_t>((w >> 16) & 0x3F), 0, {}, 0, {}});
      open = &p.frames.back();
      // Only the first chunk of a video frame carries a time word; is_video decides this from the
      // stream number.
      if (is_video(stream)) {
        if (b.size() - pos < 8) return fail("cut time word");
        open->time_word = get_u32le(b.data() + pos + 4);
        head = 8;
      }
    } else if (open->stream != stream) {
      return fail("chunk of another stream");
    }
    // Compares the remaining bytes minus the head with len, which avoids overflowing pos + head +
    // len.
    if (b.size() - pos - head < len) return fail("cut payload");
    open->payload.insert(open->payload.end(), b.begin() + static_cast<long>(pos + head),
                         b.begin() + static_cast<long>(pos + head + len));
    open->chunks++;
    open->lengths.push_back(len);
    since += static_cast<uint32_t>(head + len);
    pos += head + len;
    if (last) {
      // Frames that come before the first header belong to no group.
      if (!p.by_group.empty()) p.by_group.back().push_back(*open);
      open = nullptr;
    }
  }
  if (open != nullptr) return fail("stream ends inside a frame");
  return p;
}

// Streams 0 to 3 are video here, as in frame().
bool low_video(int s) { return s <= 3; }

class Session : public ::testing::Test {
 protected:
  // The digest sits at offset 0 of the segment, where start() tells the session to find it. Frames
  // are written from HUB_ARENA_START on.
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    seg_.assign(static_cast<size_t>(kSegment), 0);
    digest_ = make_digest({{0, T_VIDEO, "mpeg4", "cam", " -fdiv=1"},
                           {1, T_VIDEO, "mpeg4", "cam", ""},
                           {16, T_AUDIO, "adpcm", "left", ""},
                           {128, T_TEXT, "text", "motion", ""}});
    std::memcpy(seg_.data(), digest_.data(), digest_.size());
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Builds a session on one end of the pair and turns the schedule on. With tracked set, the
  // session gets a tracker and notices get stamps.
  void start(bool only_index = false, bool tracked = false) {
    s_ = std::make_unique<LiveSession>(fds_[0], only_index);
    if (tracked) arena_tracker_init(&tracker_, kSegment, HUB_VIDEO_REQUEST);
    s_->set_segment(seg_.data(), kSegment, tracked ? &tracker_ : nullptr);
    s_->set_digest(0, static_cast<int32_t>(digest_.size()));
    s_->on_state(STATE_SCHEDULE, 1);
  }
  // A frame written at the writer's position, filled with its own pattern.
  HubMessage frame(int stream, int32_t size, int32_t frame_no = 1, bool gop = false) {
    // A frame that would run past the end of the segment starts again at the arena start, over
    // older frames, which is how a slow client meets lost payloads.
    if (pos_ + size > kSegment) pos_ = HUB_ARENA_START;
    HubMessage m{};
    // The stream number is ORed into the type, and the GOP flag marks a group start.
    m.type = SHM_MSG_TYPE_ACK_MEM | static_cast<uint32_t>(stream) | (gop ? SHM_MSG_FLAG_GOP : 0);
    m.offset = pos_;
    m.size = size;
    m.frame_no = frame_no;
    // Group times count up from a fixed base, so skipped groups show as gaps in the times.
    m.gop_time = 1700000000 + gops_;
    if (gop) ++gops_;
    // The time code is 40 per frame number, so frame 3 gets 120, which matches
    // video_time_word(120, 3) below.
    m.time_code = static_cast<uint16_t>(40 * frame_no);
    m.level = 7;
    m.stream_type = stream <= 3 ? T_VIDEO : stream < 128 ? T_AUDIO : T_TEXT;
    fill(m.offset, size, serial_++);
    // The next frame starts at a multiple of 4.
    pos_ = (pos_ + size + 3) & ~3;
    return m;
  }
  void fill(int32_t offset, int32_t size, uint32_t id) {
    // Byte i of frame id is id*7 + i/3, modulo 256. Frame 2 starts 14, 14, 14, 15, so a payload
    // mixed with another frame's bytes breaks the run that has_pattern checks.
    for (int32_t i = 0; i < size; ++i) seg_[offset + i] = static_cast<uint8_t>(id * 7 + i / 3);
  }
  static bool has_pattern(const std::vector<uint8_t>& p) {
    if (p.empty()) return true;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] != static_cast<uint8_t>(p[0] + i / 3)) return false;
    }
    return true;
  }
  void notice(const HubMessage& m) {
    // Stamps come from the tracker only when one was set up (memsize nonzero). Each notice is
    // flushed at once.
    uint64_t stamp = tracker_.memsize ? arena_observe(&tracker_, m) : kArenaNoStamp;
    ASSERT_TRUE(s_->on_notice(m, stamp));
    s_->flush();
  }
  // Alternates flushing and reading, so a blocked flush gets room, and stops once the peer has
  // nothing more to read.
  std::vector<uint8_t> read_all() {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
      while (s_->has_queued() && s_->flush() == LiveSession::Flush::kBlocked) {
        ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) out.insert(out.end(), buf, buf + n);
      }
      ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // fds_[0] belongs to the session and fds_[1] plays the client.
  int fds_[2];
  std::vector<uint8_t> seg_, digest_;
  std::unique_ptr<LiveSession> s_;
  // Stays zeroed unless start(..., true) initialises it, and notice() checks memsize for that.
  ArenaTracker tracker_{};
  int32_t pos_ = HUB_ARENA_START;
  // Gives each frame its own fill pattern.
  uint32_t serial_ = 1;
  int gops_ = 0;
};

// Nothing goes out before the schedule turns on. After that, a frame that is not a group start
// still waits, and the first group brings the digest, one header and only its key frame.
TEST_F(Session, NothingBeforeTheScheduleAllowsIt) {
  s_ = std::make_unique<LiveSession>(fds_[0], false);
  s_->set_segment(seg_.data(), kSegment, nullptr);
  s_->set_digest(0, static_cast<int32_t>(digest_.size()));
  notice(frame(0, 100, 0, true));
  notice(frame(1, 100));
  EXPECT_TRUE(read_all().empty());
  s_->on_state(STATE_SCHEDULE, 1);
  notice(frame(1, 100));  // no group yet
  EXPECT_TRUE(read_all().empty());
  notice(frame(0, 100, 0, true));
  auto p = parse_stream(read_all(), low_video);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.digest, digest_);
  EXPECT_EQ(p.groups.size(), 1u);
  EXPECT_EQ(p.frames.size(), 1u);
}

// The reload while offline only stores the new digest. The frame on stream 1 sent afterwards is
// dropped, because data stays off until a group.
TEST_F(Session, AReloadWhileOfflineSendsTheNewDigestBeforeTheNextGroup) {
  start();
  notice(frame(0, 100, 0, true));
  s_->on_state(STATE_SCHEDULE, 0);
  auto other = make_digest({{5, T_VIDEO, "mjpeg", "new", ""}});
  std::memcpy(seg_.data() + HUB_DIGEST_HALF_B, other.data(), other.size());
  HubMessage reload{};
  reload.type = SHM_MSG_RELOAD_NOTICE;
  reload.offset = HUB_DIGEST_HALF_B;
  reload.size = static_cast<int32_t>(other.size());
  notice(reload);
  s_->on_state(STATE_SCHEDULE, 1);
  notice(frame(1, 100));  // waits for a group
  notice(frame(0, 100, 0, true));
  auto b = read_all();
  ASSERT_GT(b.size(), digest_.size());
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(digest_.size())),
            digest_);
  // The second digest follows the first group, then the next group.
  size_t first_end = digest_.size() + 13 + 8 + 100;
  // The first group takes its 13-byte header plus one video frame of 8 head bytes and 100 payload
  // bytes.
  ASSERT_GT(b.size(), first_end + other.size());
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + static_cast<long>(first_end),
                                 b.begin() + static_cast<long>(first_end + other.size())),
            other);
  EXPECT_EQ(get_u32le(b.data() + first_end + other.size()), kGroupMagic);
  // The digest is a marker, so the header that follows it counts from zero.
  EXPECT_EQ(get_u32le(b.data() + first_end + other.size() + 8), 0u);
}

// Camera 1 is set to alarm before any frame, so the level check below depends on that channel
// alone.
TEST_F(Session, ChunksFlagsTimeWordsAndCounters) {
  start();
  s_->on_state(STATE_CAMERA_RECORD_0 + 1, 1);
  notice(frame(0, 150000, 0, true));
  notice(frame(1, 0, 3));
  notice(frame(16, 512, 9));
  notice(frame(128, 20, 0));
  notice(frame(130, 20, 0));
  notice(frame(0, 1000, 1, true));
  auto b = read_all();
  auto p = parse_stream(b, low_video);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.frames.size(), 6u);
  EXPECT_EQ(p.frames[0].lengths, (std::vector<uint32_t>{65535, 65535, 18930}));
  // A group's key frame has frame number 0 and time code 0.
  EXPECT_EQ(p.frames[0].time_word, video_time_word(0, 0));
  EXPECT_TRUE(has_pattern(p.frames[0].payload));
  EXPECT_EQ(p.frames[1].lengths, (std::vector<uint32_t>{0}));
  EXPECT_EQ(p.frames[1].time_word, video_time_word(120, 3));
  // Alarm bit: camera 1 records on an event; streams 1 and 129 show it, an
  // audio stream shows the any-alarm, camera 0 and stream 128 do not.
  EXPECT_EQ(p.frames[0].level, 7);
  EXPECT_EQ(p.frames[1].level, 7 | 0x20);
  EXPECT_EQ(p.frames[2].level, 7 | 0x20);
  EXPECT_EQ(p.frames[3].level, 7);
  EXPECT_EQ(p.frames[4].level, 7);
  ASSERT_EQ(p.groups.size(), 2u);
  EXPECT_EQ(p.groups[0].second, 0u);
  EXPECT_EQ(p.groups[0].first, 1700000000u);
  EXPECT_EQ(p.groups[1].second, p.counted[1]);
  // That is 13 for the first header, the three-chunk key frame (time word and three chunk words),
  // the empty frame with its 8-byte head, the audio frame, and two text frames.
  EXPECT_EQ(p.groups[1].second, 13 + (8 + 4 + 4 + 150000) + 8 + (4 + 512) + 2 * (4 + 20));
}

// Stream 16 (hex 10) is dropped while stripped. After NEXT_INDEX, both streams wait until the next
// group, whose key frame and following 16 are sent.
TEST_F(Session, StripUnstripAndNextIndex) {
  start();
  notice(frame(0, 10, 0, true));
  s_->on_command(parse("STRIP_10\r\n"));
  notice(frame(16, 10));
  notice(frame(0, 10));
  s_->on_command(parse("UNSTRIP_10\r\n"));
  notice(frame(16, 10));
  s_->on_command(parse("NEXT_INDEX\r\n"));
  notice(frame(0, 10));
  notice(frame(16, 10));
  notice(frame(0, 10, 0, true));
  notice(frame(16, 10));
  auto p = parse_stream(read_all(), low_video);
  ASSERT_TRUE(p.ok) << p.error;
  std::vector<int> streams;
  for (const auto& f : p.frames) streams.push_back(f.stream);
  EXPECT_EQ(streams, (std::vector<int>{0, 0, 16, 0, 16}));
  EXPECT_EQ(p.groups.size(), 2u);
  EXPECT_EQ(p.groups[1].second, p.counted[1]);
}

// Frame 3 of stream 0 is left out, while audio stream 16 and stream 1's key frame pass. The digest
// sent equals the rewrite of the original.
TEST_F(Session, OnlyIndexSendsKeyFramesAndTheRewrittenDigest) {
  start(true);
  notice(frame(0, 10, 0, true));
  notice(frame(0, 10, 3));
  notice(frame(16, 10, 3));
  notice(frame(1, 10, 0));
  auto p = parse_stream(read_all(), low_video);
  ASSERT_TRUE(p.ok) << p.error;
  std::vector<uint8_t> want;
  ASSERT_TRUE(rewrite_digest_only_index(digest_.data(), digest_.size(), &want));
  EXPECT_EQ(p.digest, want);
  std::vector<int> streams;
  for (const auto& f : p.frames) streams.push_back(f.stream);
  EXPECT_EQ(streams, (std::vector<int>{0, 16, 1}));
}

TEST_F(Session, PrivateStreamsAreNeverSent) {
  start();
  s_->forbid(1);
  notice(frame(0, 10, 0, true));
  notice(frame(1, 10));
  auto p = parse_stream(read_all(), low_video);
  ASSERT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(p.frames[0].stream, 0);
}

// A client that stops reading while the producer laps the arena gets only
// whole frames with their own bytes, group headers that count what it got,
// and, once it reads again, the newest groups.
TEST_F(Session, SlowClientGetsOnlyIntactFrames) {
  int small = 16384;
  // A 16 KiB send buffer makes the socket block soon, so frames queue while the 4 MiB segment is
  // lapped.
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  start(false, true);
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  for (int i = 0; i < 1500; ++i) {
    // Frames of 30000 to 96000 bytes alternate between streams 0 and 1, and every 20th frame
    // starts a group with frame number 0.
    notice(frame(i % 2, 30000 + (i % 7) * 11000, i % 20, i % 20 == 0));
    // The client reads a little now and then, far slower than frames come.
    if (i % 50 == 0) {
      // The client reads at most 20000 bytes every 50 frames.
      ssize_t n = recv(fds_[1], buf, 20000, MSG_DONTWAIT);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
  }
  auto rest = read_all();
  got.insert(got.end(), rest.begin(), rest.end());
  auto p = parse_stream(got, low_video);
  ASSERT_TRUE(p.ok) << p.error;
  // More than a third of the 1500 frames must be dropped, yet more than 20 arrive whole.
  EXPECT_GT(s_->stats().frames_dropped, 500u);
  EXPECT_GT(p.frames.size(), 20u);
  for (const auto& f : p.frames) ASSERT_TRUE(has_pattern(f.payload));
  // Every header after the first counts exactly the bytes parsed before it.
  for (size_t g = 1; g < p.groups.size(); ++g) EXPECT_EQ(p.groups[g].second, p.counted[g]) << g;
  // Within a group frames follow one another from its key frame on: a lost
  // frame takes the rest of its group with it.
  for (const auto& g : p.by_group) {
    // The test reads the frame number from the high half of the time word, so the k-th frame of a
    // group must be frame k, with no gap inside a group.
    for (size_t k = 0; k < g.size(); ++k) EXPECT_EQ(g[k].time_word >> 16, k) << "frame " << k;
  }
}

// A client that pauses briefly keeps every group; one whose oldest waiting
// group is half a second old skips to the newest.
TEST_F(Session, OnlyALongLagSkipsGroups) {
  int small = 16384;
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  double now = 0;
  start();
  s_->set_clock([&now] { return now; });
  // Four groups of four frames queue between 0.0 and 0.3 s. No waiting group is half a second old
  // yet, so nothing drops.
  for (double t : {0.0, 0.1, 0.2, 0.3}) {
    now = t;
    notice(frame(0, 30000, 0, true));
    for (int k = 1; k < 4; ++k) notice(frame(0, 30000, k));
  }
  EXPECT_EQ(s_->stats().frames_dropped, 0u);
  now = 0.7;  // the group queued at 0.1 has waited 0.6 s
  notice(frame(0, 30000, 0, true));
  EXPECT_GT(s_->stats().frames_dropped, 0u);
  auto p = parse_stream(read_all(), low_video);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.groups.size(), 2u);
  // Only the first group and the newest one remain, four group times apart.
  EXPECT_EQ(p.groups[1].first, p.groups[0].first + 4);  // the groups between are gone
  EXPECT_EQ(p.groups[1].second, p.counted[1]);
  for (const auto& f : p.frames) EXPECT_TRUE(has_pattern(f.payload));
}

// Reading everything after each notice keeps the queue short, so all 1000 frames arrive and none
// is dropped, even with the tracker on.
TEST_F(Session, FastClientGetsEveryFrame) {
  start(false, true);
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  for (int i = 0; i < 1000; ++i) {
    notice(frame(i % 2, 20000 + (i % 5) * 9000, i % 20, i % 20 == 0));
    for (;;) {
      ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  }
  auto rest = read_all();
  got.insert(got.end(), rest.begin(), rest.end());
  auto p = parse_stream(got, low_video);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.frames.size(), 1000u);
  EXPECT_EQ(s_->stats().frames_dropped, 0u);
  for (const auto& f : p.frames) ASSERT_TRUE(has_pattern(f.payload));
}

}  // namespace
}  // namespace dv::live
