// Times past January 2038 and files past 2 GiB, on the host and on the board
// (the board's 32-bit C library needs _TIME_BITS=64 and _FILE_OFFSET_BITS=64
// for either).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/fileio.h"
#include "lib/platform/log.h"
#include "lib/platform/time_word.h"

namespace {

TEST(WideTypes, TimeAndFileOffsetsAre64Bits) {
  EXPECT_EQ(sizeof(time_t), 8u);
  EXPECT_EQ(sizeof(off_t), 8u);
  EXPECT_EQ(sizeof(ino_t), 8u);
}

struct WordCase {
  uint32_t word;
  int64_t seconds;
  const char* utc;  // gmtime, "%Y-%m-%d %H:%M:%S %a"
};

const WordCase kWords[] = {
    {0x00000000u, 0, "1970-01-01 00:00:00 Thu"},
    {0x7FFFFFFFu, 2147483647, "2038-01-19 03:14:07 Tue"},
    {0x80000000u, 2147483648, "2038-01-19 03:14:08 Tue"},
    {0x80000001u, 2147483649, "2038-01-19 03:14:09 Tue"},
    {0x83AA7E80u, 2208988800, "2040-01-01 00:00:00 Sun"},
    {0xFFFFFFFFu, 4294967295, "2106-02-07 06:28:15 Sun"},
};

std::string utc_text(time_t t) {
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return "<gmtime failed>";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %a", &tm);
  return buf;
}

TEST(WideTypes, TimeWordsThroughEveryConversion) {
  for (const WordCase& c : kWords) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(dv::time_from_word(c.word), c.seconds);
    EXPECT_EQ(dv::time_from_word(static_cast<int32_t>(c.word)), c.seconds);
    EXPECT_EQ(dv::time_to_word(c.seconds), c.word);
    const time_t t = static_cast<time_t>(dv::time_from_word(c.word));
    EXPECT_EQ(utc_text(t), c.utc);
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    EXPECT_EQ(static_cast<int64_t>(timegm(&tm)), c.seconds);
  }
}

TEST(WideTypes, LocalTimeAcrossTheRolloverWithSummerTime) {
  const char* old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    int64_t t;
    const char* local;  // "%Y-%m-%d %H:%M:%S %a %Z"
  };
  const Case cases[] = {
      {2147483647, "2038-01-19 04:14:07 Tue CET"},
      {2147483648, "2038-01-19 04:14:08 Tue CET"},
      {2153350799, "2038-03-28 01:59:59 Sun CET"},  // summer time begins
      {2153350800, "2038-03-28 03:00:00 Sun CEST"},
      {2172099599, "2038-10-31 02:59:59 Sun CEST"},  // and ends
      {2172099600, "2038-10-31 02:00:00 Sun CET"},
      {4294967295, "2106-02-07 07:28:15 Sun CET"},
  };
  for (const Case& c : cases) {
    time_t t = static_cast<time_t>(c.t);
    struct tm tm;
    ASSERT_NE(localtime_r(&t, &tm), nullptr) << c.t;
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %a %Z", &tm);
    EXPECT_STREQ(buf, c.local) << c.t;
    struct tm back = tm;
    EXPECT_EQ(static_cast<int64_t>(mktime(&back)), c.t) << c.local;
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(WideTypes, NowIsPastThe32BitRangeWhenTheClockIs) {
  // time() must not be clipped: under a faked clock past 2038 (faketime) it
  // gives the real value; otherwise it is positive and matches the word.
  const time_t now = time(nullptr);
  ASSERT_GT(now, 0);
  if (dv::time_fits_word(now)) {
    EXPECT_EQ(dv::time_from_word(dv::time_to_word(now)), static_cast<int64_t>(now));
  } else {
    EXPECT_EQ(dv::time_to_word(now), 0xFFFFFFFFu);
  }
}

// Times a word cannot hold: the nearest word, never the low 32 bits (which
// would be a time in 1970).
TEST(WideTypes, TimesPastTheLastWordHoldAtItsEnds) {
  struct Case {
    int64_t t;
    bool fits;
    uint32_t word;
  } cases[] = {
      {0, true, 0},
      {4294967294, true, 0xFFFFFFFEu},
      {4294967295, true, 0xFFFFFFFFu},  // 2106-02-07 06:28:15 UTC, the last one
      {4294967296, false, 0xFFFFFFFFu},  // one second later: would wrap to 0
      {4294967296 + 86400, false, 0xFFFFFFFFu},
      {int64_t{1} << 40, false, 0xFFFFFFFFu},
      {INT64_MAX, false, 0xFFFFFFFFu},
      {-1, false, 0},
      {INT64_MIN, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dv::time_fits_word(c.t), c.fits) << c.t;
    EXPECT_EQ(dv::time_to_word(c.t), c.word) << c.t;
  }
  EXPECT_EQ(dv::kLastWordTime, dv::time_from_word(0xFFFFFFFFu));
  EXPECT_EQ(utc_text(static_cast<time_t>(dv::kLastWordTime)), "2106-02-07 06:28:15 Sun");
  EXPECT_NE(std::string(dv::kPastLastWordText).find("2106-02-07 06:28:15 UTC"),
            std::string::npos);
}

// The passing of the last word is said once per passing, with what the
// program does instead.
TEST(WideTypes, PassingTheLastWordIsSaidOncePerPassing) {
  char dir[] = "/tmp/dvwordXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("DEEPVAULT_LOG", (std::string("dir:") + dir).c_str(), 1);
  dv::log_open("wordtest");
  bool past = false;
  const struct {
    int64_t now;
    bool past;
  } steps[] = {{dv::kLastWordTime, false}, {dv::kLastWordTime + 1, true}, {int64_t{1} << 40, true},
               {0, false},                 {dv::kLastWordTime + 5, true}};
  for (const auto& s : steps) {
    EXPECT_EQ(dv::note_past_last_word(s.now, &past, "doing nothing"), s.past) << s.now;
    EXPECT_EQ(past, s.past) << s.now;
  }
  dv::log_close();
  unsetenv("DEEPVAULT_LOG");
  const std::string said = std::string(dv::kPastLastWordText) + ", doing nothing";
  EXPECT_EQ(dv::log_file_texts(std::string(dir) + "/wordtest.log"),
            (std::vector<std::string>{said, said}));
  std::filesystem::remove_all(dir);
}

class LargeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wide_types_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LargeFile, SparseSetPastThreeGiB) {
  const std::string path = dir_ + "/00000001.qvs3";
  dv::UniqueFd fd = dv::open_file(path, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);

  const int64_t far = (int64_t{3} << 30) + 12345;  // past 2 GiB and past 3 GiB
  const char head[] = "head";
  const char tail[] = "group past three GiB";
  ASSERT_EQ(dv::write_at(fd.get(), 0, head, sizeof head), 0);
  if (dv::write_at(fd.get(), far, tail, sizeof tail) != 0) {
    if (errno == EFBIG || errno == ENOSPC || errno == EOPNOTSUPP) {
      GTEST_SKIP() << "the temporary file system refuses a sparse file of 3 GiB: "
                   << std::strerror(errno);
    }
    FAIL() << std::strerror(errno);
  }

  // Appending continues at the end of the file, as the recorder's data file.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), far + static_cast<off_t>(sizeof tail));
  const char more[] = "next group";
  ASSERT_EQ(dv::write_all(fd.get(), more, sizeof more), 0);
  const int64_t size = far + static_cast<int64_t>(sizeof tail + sizeof more);

  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_size), size);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_size), size);

  char got[sizeof tail + sizeof more];
  ASSERT_EQ(dv::read_at(fd.get(), far, got, sizeof got), 0);
  EXPECT_EQ(std::memcmp(got, tail, sizeof tail), 0);
  EXPECT_EQ(std::memcmp(got + sizeof tail, more, sizeof more), 0);
  char hole[16];
  ASSERT_EQ(dv::read_at(fd.get(), far - 16, hole, sizeof hole), 0);
  EXPECT_EQ(hole[0], 0);
  EXPECT_EQ(hole[15], 0);
  // A read past the end reports the short file.
  EXPECT_EQ(dv::read_at(fd.get(), size - 1, got, 2), -1);
  EXPECT_EQ(errno, EIO);

  // Cutting back to a group boundary past 2 GiB, as the set repair does.
  ASSERT_EQ(::ftruncate(fd.get(), far), 0);
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<int64_t>(st.st_size), far);

  // The folder listing finds it (readdir with 64-bit inode numbers).
  DIR* d = ::opendir(dir_.c_str());
  ASSERT_NE(d, nullptr);
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, "00000001.qvs3") == 0) found = true;
  }
  ::closedir(d);
  EXPECT_TRUE(found);

  // The free space of a large disc does not overflow.
  struct statfs sf;
  ASSERT_EQ(::statfs(dir_.c_str(), &sf), 0);
  EXPECT_GT(static_cast<uint64_t>(sf.f_blocks) * static_cast<uint64_t>(sf.f_bsize), 0u);
}

}  // namespace
