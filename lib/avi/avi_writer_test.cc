/*
 * Checks the writer by writing to temporary files and reading the bytes back. The clip layout is
 * compared byte by byte, and a two-stream default layout is walked like a reader would walk it.
 * Other tests cover the size limit, rejected arguments and a failing device. All offsets in the
 * tests follow the head arithmetic of build_head.
 */
#include "lib/avi/avi_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/le.h"

namespace {

std::string fourcc(const std::vector<uint8_t>& f, size_t at) {
  return std::string(reinterpret_cast<const char*>(f.data() + at), 4);
}
// Reads a little-endian word at a byte offset.
uint32_t u32(const std::vector<uint8_t>& f, size_t at) { return dv::get_u32le(f.data() + at); }

// A file in the test's temporary folder, removed at the end of the test.
class TempFile {
 public:
  TempFile() {
    std::string name = ::testing::TempDir() + "avi_writer_test.XXXXXX";
    // mkstemp replaces the XXXXXX in place, so the file name is taken from name only after the
    // call.
    fd_ = mkstemp(name.data());
    path_ = name;
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::vector<uint8_t> bytes() const {
    // The file size comes from seeking to the end, and the whole file is then read from offset 0.
    std::vector<uint8_t> out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
    EXPECT_EQ(pread(fd_, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

// The alarm clip's layout: one MPEG-4 stream, the movie list at 2036, "00db"
// chunks whose size and index entry count the pad byte, every index entry
// flagged 0x10, the stream length left 0.
struct ClipSetup {
  // Flags 0x810 are AVIF_TRUSTCKTYPE and AVIF_HASINDEX.
  AviMainHeader main{40000, 750000, 0, 0x810, 0, 120000, 704, 576};
  uint8_t bitmap[AVI_BITMAP_FORMAT_SIZE];
  AviStream stream{};
  AviLayout layout{};
  ClipSetup() {
    avi_bitmap_format(704, 576, 12, AVI_FOURCC('X', 'V', 'I', 'D'), 0x252000, bitmap);
    AviStreamHeader& h = stream.header;
    h.type = AVI_FOURCC('v', 'i', 'd', 's');
    h.handler = AVI_FOURCC('x', 'v', 'i', 'd');
    h.scale = 3;
    h.rate = 75;
    h.suggested_buffer_size = 704 * 576 * 4 + 40;
    h.quality = 10000;
    h.frame[2] = 704;
    h.frame[3] = 576;
    stream.chunk_id = AVI_FOURCC('0', '0', 'd', 'b');
    stream.format = bitmap;
    stream.format_size = sizeof bitmap;
    layout.movi_offset = 2036;
    layout.size_counts_pad = 1;
  }
};

TEST(AviWriter, ClipLayoutByteByByte) {
  ClipSetup c;
  TempFile f;
  AviWriter* w = nullptr;
  ASSERT_EQ(avi_writer_open(f.fd(), &c.main, &c.stream, 1, &c.layout, &w), AVI_OK);
  std::vector<uint8_t> a(1001, 0xAA), b(6, 0xBB);
  ASSERT_EQ(avi_writer_add(w, 0, a.data(), 1001, AVIIF_KEYFRAME), AVI_OK);
  ASSERT_EQ(avi_writer_add(w, 0, b.data(), 6, AVIIF_KEYFRAME), AVI_OK);
  // Taken before finish, this must equal the finished file's length.
  const uint64_t predicted = avi_writer_size(w);
  ASSERT_EQ(avi_writer_finish(w), AVI_OK);
  const std::vector<uint8_t> v = f.bytes();
  ASSERT_EQ(v.size(), predicted);

  EXPECT_EQ(fourcc(v, 0), "RIFF");
  EXPECT_EQ(u32(v, 4), v.size() - 8);
  EXPECT_EQ(fourcc(v, 8), "AVI ");
  EXPECT_EQ(fourcc(v, 12), "LIST");
  // 4 + 8 + 56 + 124, where the stream list is 12 + 8 + 56 + 8 + 40.
  EXPECT_EQ(u32(v, 16), 192u);
  EXPECT_EQ(fourcc(v, 20), "hdrl");
  EXPECT_EQ(fourcc(v, 24), "avih");
  EXPECT_EQ(u32(v, 28), 56u);
  // Word 4 is patched to the 2 chunks of stream 0, and word 6 is the stream count.
  const uint32_t avih[] = {40000, 750000, 0, 0x810, 2, 0, 1, 120000, 704, 576, 0, 0, 0, 0};
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(u32(v, 32 + 4 * i), avih[i]) << "avih word " << i;
  EXPECT_EQ(fourcc(v, 88), "LIST");
  EXPECT_EQ(u32(v, 92), 116u);
  EXPECT_EQ(fourcc(v, 96), "strl");
  EXPECT_EQ(fourcc(v, 100), "strh");
  EXPECT_EQ(u32(v, 104), 56u);
  EXPECT_EQ(fourcc(v, 108), "vids");
  EXPECT_EQ(fourcc(v, 112), "xvid");
  EXPECT_EQ(u32(v, 128), 3u);   // scale
  EXPECT_EQ(u32(v, 132), 75u);  // rate
  // count_length is 0, so the header's length of 0 is kept.
  EXPECT_EQ(u32(v, 140), 0u);   // length stays 0
  EXPECT_EQ(u32(v, 144), 704u * 576 * 4 + 40);
  EXPECT_EQ(u32(v, 148), 10000u);
  EXPECT_EQ(u32(v, 152), 0u);                   // sample size
  EXPECT_EQ(u32(v, 156), 0u);                   // left 0, top 0
  EXPECT_EQ(u32(v, 160), 704u | (576u << 16));  // right 704, bottom 576
  EXPECT_EQ(fourcc(v, 164), "strf");
  EXPECT_EQ(u32(v, 168), 40u);
  EXPECT_EQ(u32(v, 172), 40u);
  EXPECT_EQ(u32(v, 176), 704u);
  EXPECT_EQ(u32(v, 180), 576u);
  // Planes 1 and bit count 12, two 16-bit fields read as one word.
  EXPECT_EQ(u32(v, 184), 1u | (12u << 16));
  EXPECT_EQ(fourcc(v, 188), "XVID");
  EXPECT_EQ(u32(v, 192), 0x252000u);
  // The headers end at 212, so JUNK fills the room up to 2036 with a body of 2036 - 212 - 8 bytes.
  EXPECT_EQ(fourcc(v, 212), "JUNK");
  EXPECT_EQ(u32(v, 216), 1816u);
  EXPECT_EQ(fourcc(v, 2036), "LIST");
  EXPECT_EQ(u32(v, 2040), 4u + 8 + 1002 + 8 + 6);
  EXPECT_EQ(fourcc(v, 2044), "movi");
  EXPECT_EQ(fourcc(v, 2048), "00db");
  // size_counts_pad is set, so the 1001-byte frame is stored as 1002.
  EXPECT_EQ(u32(v, 2052), 1002u);
  EXPECT_EQ(v[2056], 0xAA);
  EXPECT_EQ(v[2056 + 1000], 0xAA);
  EXPECT_EQ(v[2056 + 1001], 0);  // the pad byte
  EXPECT_EQ(fourcc(v, 3058), "00db");
  EXPECT_EQ(u32(v, 3062), 6u);
  // The second chunk ends at 3058 + 8 + 6 = 3072, which is where idx1 begins.
  const size_t idx = 3066 + 6;
  EXPECT_EQ(fourcc(v, idx), "idx1");
  EXPECT_EQ(u32(v, idx + 4), 32u);
  // The offsets count from the "movi" code at 2044, so the chunks at 2048 and 3058 give 4 and
  // 1014.
  const uint32_t entries[2][4] = {{0, 0x10, 4, 1002}, {0, 0x10, 4 + 1002 + 8, 6}};
  for (size_t e = 0; e < 2; ++e) {
    EXPECT_EQ(fourcc(v, idx + 8 + 16 * e), "00db");
    for (size_t k = 1; k < 4; ++k) EXPECT_EQ(u32(v, idx + 8 + 16 * e + 4 * k), entries[e][k]);
  }
  EXPECT_EQ(v.size(), idx + 8 + 32);
}

// Walks a file the way an AVI reader does: the RIFF size covers the file,
// the movie list holds the chunks, every index entry names a chunk of its
// id and size at its offset from the "movi" code.
void check_structure(const std::vector<uint8_t>& v, uint32_t chunks) {
  ASSERT_GE(v.size(), 12u);
  ASSERT_EQ(u32(v, 4), v.size() - 8);
  size_t at = 12, movi = 0, idx = 0;
  // Top-level chunks are hopped over by their padded size. A LIST is skipped whole, so the walk
  // must land exactly on the file's end.
  while (at + 8 <= v.size()) {
    const uint32_t size = u32(v, at + 4);
    // movi holds the offset of the "movi" code, which is the base that index offsets count from.
    if (fourcc(v, at) == "LIST" && fourcc(v, at + 8) == "movi") movi = at + 8;
    if (fourcc(v, at) == "idx1") idx = at;
    at += 8 + size + (size & 1);
  }
  ASSERT_EQ(at, v.size());
  ASSERT_NE(movi, 0u);
  ASSERT_NE(idx, 0u);
  ASSERT_EQ(u32(v, idx + 4), 16u * chunks);
  for (uint32_t e = 0; e < chunks; ++e) {
    const size_t ent = idx + 8 + 16 * e;
    const size_t chunk = movi + u32(v, ent + 8);
    ASSERT_LT(chunk + 8, v.size());
    EXPECT_EQ(u32(v, chunk), u32(v, ent)) << "entry " << e;
    EXPECT_EQ(u32(v, chunk + 4), u32(v, ent + 12)) << "entry " << e;
  }
}

struct TwoStreams {
  AviMainHeader main{};
  AviStream s[2] = {};
  // A 3-byte format takes 4 bytes in the file but keeps 3 in its strf size.
  uint8_t wave[3] = {1, 2, 3};  // an odd format size is padded
  TwoStreams() {
    s[0].header.type = AVI_FOURCC('v', 'i', 'd', 's');
    s[0].header.scale = 4;
    s[0].header.rate = 25;
    s[0].chunk_id = AVI_FOURCC('0', '0', 'd', 'c');
    s[0].count_length = 1;
    s[1].header.type = AVI_FOURCC('a', 'u', 'd', 's');
    s[1].header.sample_size = 4;
    s[1].chunk_id = AVI_FOURCC('0', '1', 'w', 'b');
    s[1].count_length = 1;
    s[1].format = wave;
    s[1].format_size = sizeof wave;
  }
};

TEST(AviWriter, RealSizesEmptyChunksAndCountedLengths) {
  TwoStreams t;
  TempFile f;
  AviWriter* w = nullptr;
  ASSERT_EQ(avi_writer_open(f.fd(), &t.main, t.s, 2, nullptr, &w), AVI_OK);
  const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(avi_writer_add(w, 0, data, 7, AVIIF_KEYFRAME), AVI_OK);
  ASSERT_EQ(avi_writer_add(w, 1, data, 4, AVIIF_KEYFRAME), AVI_OK);
  // Size 0 with null data is allowed and still counts as a chunk of stream 0.
  ASSERT_EQ(avi_writer_add(w, 0, nullptr, 0, 0), AVI_OK);  // a dropped frame
  ASSERT_EQ(avi_writer_add(w, 1, data, 4, AVIIF_KEYFRAME), AVI_OK);
  EXPECT_EQ(avi_writer_chunks(w, 0), 2u);
  // Stream 2 is out of range for two streams.
  EXPECT_EQ(avi_writer_add(w, 2, data, 1, 0), AVI_E_ARG);
  ASSERT_EQ(avi_writer_finish(w), AVI_OK);
  const std::vector<uint8_t> v = f.bytes();
  check_structure(v, 4);
  EXPECT_EQ(u32(v, 32 + 16), 2u);  // avih total frames: the chunks of stream 0
  EXPECT_EQ(u32(v, 32 + 24), 2u);  // streams
  // strh lengths: 2 chunks of video, 8 bytes / 4 of audio.
  size_t first_strh = 12 + 12 + 8 + 56 + 12 + 8;
  EXPECT_EQ(u32(v, first_strh + 32), 2u);
  // That is 108 + 84 = 192.
  const size_t second_strh = first_strh + 56 + 8 + 0 + 12 + 8;  // video strf is empty
  EXPECT_EQ(fourcc(v, second_strh), "auds");
  EXPECT_EQ(u32(v, second_strh + 32), 2u);
  EXPECT_EQ(fourcc(v, second_strh + 56), "strf");
  EXPECT_EQ(u32(v, second_strh + 60), 3u);
  // The 7-byte chunk holds its real size and is followed by a pad byte.
  const size_t movi_chunks = second_strh + 56 + 8 + 4 + 12;
  EXPECT_EQ(fourcc(v, movi_chunks), "00dc");
  EXPECT_EQ(u32(v, movi_chunks + 4), 7u);
  EXPECT_EQ(fourcc(v, movi_chunks + 16), "01wb");
}

TEST(AviWriter, SizeLimitRefusesTheChunkAndKeepsTheFileWhole) {
  TwoStreams t;
  TempFile f;
  AviLayout layout{};
  layout.size_limit = 1000;
  AviWriter* w = nullptr;
  ASSERT_EQ(avi_writer_open(f.fd(), &t.main, t.s, 2, &layout, &w), AVI_OK);
  std::vector<uint8_t> data(100, 7);
  int rc = AVI_OK;
  uint32_t added = 0;
  while ((rc = avi_writer_add(w, 0, data.data(), 100, AVIIF_KEYFRAME)) == AVI_OK) ++added;
  EXPECT_EQ(rc, AVI_E_LIMIT);
  EXPECT_GT(added, 0u);
  const uint64_t size = avi_writer_size(w);
  EXPECT_LE(size, 1000u);
  // The next 100-byte chunk would need 124 more bytes.
  EXPECT_GT(size + 8 + 100 + 16, 1000u);
  // What still fits goes in.
  EXPECT_EQ(avi_writer_add(w, 1, data.data(), static_cast<uint32_t>(1000 - size - 24), 0), AVI_OK);
  EXPECT_EQ(avi_writer_size(w), 1000u);
  ASSERT_EQ(avi_writer_finish(w), AVI_OK);
  const std::vector<uint8_t> v = f.bytes();
  EXPECT_EQ(v.size(), 1000u);
  check_structure(v, added + 1);
}

TEST(AviWriter, BadArguments) {
  TwoStreams t;
  TempFile f;
  AviWriter* w = nullptr;
  struct Case {
    const char* what;
    int count;
    uint32_t movi_offset;
    uint64_t limit;
    uint32_t format_size;
  } cases[] = {
      {"no stream", 0, 0, 0, 3},
      {"too many streams", AVI_MAX_STREAMS + 1, 0, 0, 3},
      {"movie list inside the headers", 2, 100, 0, 3},
      {"no room for the JUNK chunk", 2, 264, 0, 4},  // the headers take 260 bytes
      {"odd movie list offset", 2, 2037, 0, 3},
      {"limit past the RIFF size word", 2, 0, AVI_SIZE_LIMIT_MAX + 1, 3},
      {"format too large", 2, 0, 0, AVI_FORMAT_MAX + 1},
  };
  std::vector<uint8_t> big(AVI_FORMAT_MAX + 1);
  // Every case copies 9 streams from t, alternating video and audio, and gives stream 1 the big
  // buffer with the case's format size. Only the fields of each case differ.
  for (const Case& c : cases) {
    AviStream s[AVI_MAX_STREAMS + 1];
    for (int i = 0; i <= AVI_MAX_STREAMS; ++i) s[i] = t.s[i % 2];
    s[1].format = big.data();
    s[1].format_size = c.format_size;
    AviLayout l{c.movi_offset, 0, c.limit};
    // Each rejected open must also set w back to null.
    EXPECT_EQ(avi_writer_open(f.fd(), &t.main, s, c.count, &l, &w), AVI_E_ARG) << c.what;
    EXPECT_EQ(w, nullptr) << c.what;
  }
  EXPECT_EQ(avi_writer_open(-1, &t.main, t.s, 2, nullptr, &w), AVI_E_ARG);
}

TEST(AviWriter, WriteFailuresAreReported) {
  TwoStreams t;
  // Every write to /dev/full fails with ENOSPC, so the head write in open fails.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  AviWriter* w = nullptr;
  errno = 0;
  EXPECT_EQ(avi_writer_open(full, &t.main, t.s, 2, nullptr, &w), AVI_E_IO);
  // errno survives the writer being freed.
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(w, nullptr);
  close(full);
  EXPECT_STREQ(avi_result_text(AVI_E_LIMIT), "the file would pass the AVI size limit");
}

}  // namespace
