/*
 * Tests the archive reply readers, the PNG writer, archive time parsing and the archive command
 * line. Helpers build replies word by word with the archive test kit, and Pipe hands them to a
 * ReplyReader. Every byte is written and the write end is closed before any read, so a truncated
 * reply shows up as an end of stream. Each case gets a fresh reader and a fresh ArchiveStreams,
 * except where a test carries streams across two replies on purpose.
 */
#include "tools/dvclient/archive_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "lib/archive/archive_testkit.h"
#include "lib/platform/le.h"
#include "tools/dvclient/client_options.h"

namespace {

using Bytes = std::vector<uint8_t>;

void add32(Bytes* b, uint32_t v) {
  uint8_t w[4];
  dv::put_u32le(w, v);
  b->insert(b->end(), w, w + 4);
}

// A position record is five little-endian words: a marker, then file, index, time and a trailing
// zero.
void add_position(Bytes* b, uint32_t file, int32_t index, int32_t time) {
  add32(b, 0xE5E5E505);
  add32(b, file);
  add32(b, static_cast<uint32_t>(index));
  add32(b, static_cast<uint32_t>(time));
  add32(b, 0);
}

// A group header is the magic, the time and a byte count, then one byte giving the number of alarm
// streams, followed by those stream numbers. With no alarms it is 13 bytes long.
void add_group(Bytes* b, uint32_t time, uint32_t bytes, std::vector<uint8_t> alarms = {}) {
  add32(b, dv::ARC_GROUP_MAGIC);
  add32(b, time);
  add32(b, bytes);
  b->push_back(static_cast<uint8_t>(alarms.size()));
  b->insert(b->end(), alarms.begin(), alarms.end());
}

// A frame's chunks as the archive stores them.
size_t add_frame(Bytes* b, uint8_t stream, bool video, uint32_t frame_no, uint16_t time_code,
                 const std::string& payload) {
  dv::ArcFrame f;
  f.stream = stream;
  f.video = video;
  f.frame_no = frame_no;
  f.time_code = time_code;
  f.size = static_cast<uint32_t>(payload.size());
  size_t before = b->size();
  // The payload is cut into the chunks arc_chunk_count asks for. Each chunk is a header of n bytes
  // from arc_chunk_header followed by the slice [off, off+len). The return value is every byte
  // appended, so a caller can add it to a group's count.
  for (uint32_t i = 0; i < dv::arc_chunk_count(f.size); ++i) {
    uint8_t head[8];
    uint32_t off = 0, len = 0;
    size_t n = dv::arc_chunk_header(f, i, head, &off, &len);
    b->insert(b->end(), head, head + n);
    b->insert(b->end(), payload.begin() + off, payload.begin() + off + len);
  }
  return b->size() - before;
}

Bytes header() {
  return dv::arc_build_file_header("dev", {{0, dv::ARC_TYPE_VIDEO, "mpeg4", "cam", ""},
                                           {1, dv::ARC_TYPE_VIDEO, "mjpeg", "cam1", ""},
                                           {16, dv::ARC_TYPE_AUDIO, "adpcm", "mic", ""}});
}

// A reply as video.archive sends it: header, position, group with one alarm
// stream, frames, next position, closing group.
Bytes gop_reply(bool with_header, uint32_t counted_fix = 0) {
  Bytes b = with_header ? header() : Bytes{};
  add_position(&b, 0x12, 3, 1000);
  add_group(&b, 1000, 55, {7});
  // 14 is the 13-byte group header plus its one alarm stream byte. The closing group's count
  // covers the whole group, header included.
  size_t counted = 14;
  counted += add_frame(&b, 0, true, 0, 0, "KEY");
  counted += add_frame(&b, 16, false, 0, 0, "audio");
  // A frame this large has to be put back together from more than one chunk.
  counted += add_frame(&b, 1, true, 0, 40, std::string(70000, 'j'));  // two chunks
  add_position(&b, 0x12, 4, 1002);
  // counted_fix lets a case push the closing count off by one, so the reader must report the
  // mismatch.
  add_group(&b, 1001, static_cast<uint32_t>(counted) + counted_fix);
  return b;
}

struct Pipe {
  int fd[2] = {-1, -1};
  explicit Pipe(const Bytes& bytes) {
    EXPECT_EQ(pipe(fd), 0);
    // Large replies are fed through a socketpair-sized pipe by a second write end.
    EXPECT_EQ(fcntl(fd[1], F_SETPIPE_SZ, 1 << 20) >= 0, true);
    // The single write has to fit in the pipe, since nothing reads until the constructor returns.
    // Closing the write end lets the reader see end of stream right after the reply.
    EXPECT_EQ(write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd[1]);
  }
  ~Pipe() { close(fd[0]); }
};

TEST(DvclientArchive, ReadsGopRepliesFrameByFrame) {
  Bytes two = gop_reply(true);
  // The second reply brings no header. It decodes only because the same ArchiveStreams, filled by
  // the first reply, is passed to both calls.
  Bytes second = gop_reply(false);  // the same set: no header again
  two.insert(two.end(), second.begin(), second.end());
  Pipe p(two);
  ReplyReader in(p.fd[0], 1);
  ArchiveStreams streams;
  for (int k = 0; k < 2; ++k) {
    ArchiveGop g;
    ASSERT_TRUE(read_gop_reply(&in, &streams, &g)) << in.error();
    EXPECT_EQ(g.file, 0x12u);
    EXPECT_EQ(g.index, 3);
    EXPECT_EQ(g.position_time, 1000);
    EXPECT_EQ(g.group_time, 1000u);
    EXPECT_EQ(g.next_index, 4);
    EXPECT_FALSE(g.error_mode);
    ASSERT_EQ(g.frames.size(), 3u);
    EXPECT_EQ(std::string(g.frames[0].payload.begin(), g.frames[0].payload.end()), "KEY");
    EXPECT_EQ(g.frames[2].stream, 1);
    EXPECT_EQ(g.frames[2].payload.size(), 70000u);
    // The low 16 bits of time_word carry the time code 40 that add_frame was given.
    EXPECT_EQ(g.frames[2].time_word & 0xFFFF, 40u);
  }
  // codecs is indexed by stream number, so entry 1 is the second stream in the header.
  EXPECT_EQ(streams.codecs[1], "mjpeg");
}

TEST(DvclientArchive, DamagedAndBrokenReplies) {
  // Error mode: position, zeroed group, next position, zeroed group.
  Bytes err = header();
  add_position(&err, 5, 0, 77);
  add_group(&err, 0, 0);
  add_position(&err, 5, 1, 78);
  add_group(&err, 0, 0);
  {
    Pipe p(err);
    ReplyReader in(p.fd[0], 1);
    ArchiveStreams s;
    ArchiveGop g;
    ASSERT_TRUE(read_gop_reply(&in, &s, &g)) << in.error();
    EXPECT_TRUE(g.error_mode);
    EXPECT_EQ(g.next_index, 1);
  }
  Bytes unknown = header();
  add_position(&unknown, 5, 0, 77);
  add_group(&unknown, 77, 0);
  // Stream 9 is not among the header's streams 0, 1 and 16.
  add_frame(&unknown, 9, false, 0, 0, "x");
  Bytes no_header = gop_reply(false);
  Bytes full = gop_reply(true);
  const struct {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {gop_reply(true, 1), "a closing group header counts"},
      {Bytes(full.begin(), full.end() - 1), "closed the connection"},
      {Bytes(full.begin(), full.begin() + 200), "closed the connection"},
      {unknown, "stream 9 the header does not list"},
      {no_header, "stream 0 the header does not list"},  // no header ever came
      {Bytes{1, 2, 3, 4, 5, 6, 7, 8}, "does not start at a position"},
  };
  // Each broken reply must fail, and its error must contain the expected text. Cutting the reply
  // at end-1 or at byte 200 both surface as a closed connection.
  for (const auto& c : cases) {
    Pipe p(c.bytes);
    ReplyReader in(p.fd[0], 1);
    ArchiveStreams s;
    ArchiveGop g;
    EXPECT_FALSE(read_gop_reply(&in, &s, &g));
    EXPECT_NE(in.error().find(c.error), std::string::npos) << in.error();
  }
}

TEST(DvclientArchive, ActivityMapAndItsPng) {
  // The bytes are a marker word, then 2 channels, 3 buckets and a zero byte. After that comes one
  // row per channel: the stream number, then one level per bucket.
  Bytes b;
  add32(&b, 0x41435456);
  b.push_back(2);
  b.push_back(3);
  b.push_back(0);
  b.insert(b.end(), {0, 0, 63, 20, /**/ 16, 1, 2, 3});
  Pipe p(b);
  ReplyReader in(p.fd[0], 1);
  ActivityMap m;
  ASSERT_TRUE(read_activity_reply(&in, &m)) << in.error();
  EXPECT_EQ(m.streams, (std::vector<int>{0, 16}));
  EXPECT_EQ(m.levels[0], (Bytes{0, 63, 20}));
  Bytes png = activity_png(m);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8),
            (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  // IHDR: 3 buckets of 266 pixels, two rows of 16 and a line between.
  EXPECT_EQ(dv::get_u32le(png.data() + 16), __builtin_bswap32(3 * 266));
  // Offsets 16 and 20 are the IHDR width and height, after the 8-byte signature, the chunk length
  // and the chunk type. They are big-endian, hence the byte swap. The width is 3 buckets × 266 =
  // 798, and the height is 2 rows × 16 + 1 = 33.
  EXPECT_EQ(dv::get_u32le(png.data() + 20), __builtin_bswap32(33));
  // A picture larger than one stored block spans several.
  Bytes big = png_grey(Bytes(400 * 400, 9), 400, 400);
  EXPECT_GT(big.size(), 400u * 401);
}

TEST(DvclientArchive, Times) {
  // UTC makes the local-time forms parse to fixed numbers. 4294967295 is the largest unsigned
  // 32-bit value, so the next second is refused.
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    const char* text;
    bool ok;
    int64_t t;
  } cases[] = {
      {"14/11/2023,22:13:20", true, 1700000000},
      {"@1700000000", true, 1700000000},
      {"1700000000", true, 1700000000},
      {"07/02/2106,06:28:15", true, 4294967295},  // the last second of an archive time
      {"07/02/2106,06:28:16", false, 0},
      {"31/02/2025,00:00:00", false, 0},
      {"32/13/2025,25:61:61", false, 0},
      {"1/1/2025,00:00:00", false, 0},
      {"14/11/2023 22:13:20", false, 0},
      {"14/11/2023,22:13:20x", false, 0},
      {"99999999999", false, 0},
      {"@-5", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t t = 0;
    EXPECT_EQ(parse_archive_time(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.t) << c.text;
    }
  }
  // This is the reverse of the first case, and it depends on the UTC zone set above.
  EXPECT_EQ(archive_command_time(1700000000), "14/11/2023,22:13:20");
}

// These cases run through parse_client_options. With no --role, an archive action picks
// video.archive and its port 5052. --events takes two times, so "h" is read as the second time,
// and dropping it leaves the option without a value.
TEST(DvclientArchive, CommandLine) {
  const struct {
    std::vector<const char*> args;
    bool ok;
    const char* error;
  } cases[] = {
      {{"--files", "h"}, true, ""},
      {{"--export", "@1700000000", "--seconds", "5", "--out", "d", "h"}, true, ""},
      {{"--activity", "@200", "@100", "h"}, false, "the end lies before the start"},
      {{"--activity", "@100", "@200", "--buckets", "1000", "h"}, false, "bad buckets"},
      {{"--back", "31/02/2025,00:00:00", "h"}, false, "bad time"},
      {{"--events", "@1", "h"}, false, "bad time 'h'"},
      {{"--events", "@1"}, false, "needs a value"},
      {{"--role", "net.setup", "--span", "h"}, false, "need --role video.archive"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("dvclient")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    ClientOptions o;
    std::string error;
    EXPECT_EQ(parse_client_options(static_cast<int>(argv.size()), argv.data(), &o, &error), c.ok)
        << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (c.ok) {
      EXPECT_EQ(o.role, "video.archive");
      EXPECT_EQ(o.port, 5052);
    }
  }
}

}  // namespace
