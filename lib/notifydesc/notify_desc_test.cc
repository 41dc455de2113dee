/*
 * Tests for the alarm descriptor library: the exact formatted text, a write into a fresh folder
 * read back, a write that fails under a file size limit, parsing of hostile texts within the field
 * bounds, clip names confined to the clip folder, the choice of clip folder, and text cleaning.
 * TempDir gives each writing test its own folder and removes it afterwards. slurp reads a written
 * file byte for byte. two_clip_desc is the sample descriptor that several tests start from.
 */
#include "lib/notifydesc/notify_desc.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fresh folder made by mkdtemp under gtest's temporary folder. The destructor unlinks each entry
// it lists and then removes the folder.
class TempDir {
 public:
  TempDir() {
    std::string t = ::testing::TempDir() + "notify_desc_test.XXXXXX";
    path_ = mkdtemp(t.data());
  }
  ~TempDir() {
    // Only entries directly inside are unlinked. The tests write no subfolders, so rmdir can
    // succeed afterwards.
    for (const std::string& n : names()) unlink((path_ + "/" + n).c_str());
    // Gives the owner full rights on the folder before it is removed.
    chmod(path_.c_str(), 0700);
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Every entry except "." and "..", in readdir order. That order is not sorted, so the tests
  // index names[0] only when exactly one entry exists.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = opendir(path_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
    return out;
  }

 private:
  std::string path_;
};

// Binary mode keeps CR bytes as they are, which the line-end test needs to check that none was
// written.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Text stream 129 with two clips, on cameras 0 and 1, in the default clip folder. The {}
// initialiser zeroes every field that is not set here.
NotifyDesc two_clip_desc() {
  NotifyDesc d{};
  d.ch = 129;
  d.time = 1700000000u;
  snprintf(d.msg, sizeof d.msg, "%s", "Motion on camera 1");
  d.vids_cnt = 2;
  d.vids[0].ch = 0;
  snprintf(d.vids[0].name, sizeof d.vids[0].name, "%s", "/mnt/disc/tmp/ch0_AAAAAA.avi");
  d.vids[1].ch = 1;
  snprintf(d.vids[1].name, sizeof d.vids[1].name, "%s", "/mnt/disc/tmp/ch1_BBBBBB.avi");
  return d;
}

TEST(NotifyDesc, FormatsTheKeysInOrder) {
  NotifyDesc d = two_clip_desc();
  char out[1024];
  size_t n = notify_desc_format(&d, out, sizeof out);
  // Shows the layout: a section header with blanks, then ch, time, msg and vids_cnt, then each
  // clip's ch before its name. Text values are in single quotes and every line ends in LF only.
  EXPECT_EQ(std::string(out, n),
            "[ acht_dsc ]\nch=129\ntime=1700000000\nmsg='Motion on camera 1'\nvids_cnt=2\n"
            "vids_0_ch=0\nvids_0_name='/mnt/disc/tmp/ch0_AAAAAA.avi'\n"
            "vids_1_ch=1\nvids_1_name='/mnt/disc/tmp/ch1_BBBBBB.avi'\n");
}

TEST(NotifyDesc, WrittenFileReadsBackWithoutStagingLeftovers) {
  TempDir dir;
  NotifyDesc d = two_clip_desc();
  d.time = 0xF0000000u;  // past 2038: the same 32 bits come back
  char path[512];
  ASSERT_EQ(notify_desc_write(dir.path().c_str(), &d, path, sizeof path), NOTIFY_DESC_OK);
  std::vector<std::string> names = dir.names();
  // One entry only: the staging ".new" file is gone once the public name is linked.
  ASSERT_EQ(names.size(), 1u);
  // rfind at position 0 is a prefix test. The public name starts with "a" followed by d.ch.
  EXPECT_EQ(names[0].rfind("a129_", 0), 0u) << names[0];
  EXPECT_EQ(names[0].size(), strlen("a129_XXXXXX.dsc"));
  // The folder is passed without a final '/', so the writer supplies the one between folder and
  // name.
  EXPECT_EQ(std::string(path), dir.path() + "/" + names[0]);

  NotifyDesc r;
  ASSERT_EQ(notify_desc_read(path, NOTIFY_DESC_MAX_CLIPS, &r), NOTIFY_DESC_OK);
  EXPECT_EQ(r.ch, 129);
  EXPECT_EQ(r.time, 0xF0000000u);
  EXPECT_STREQ(r.msg, "Motion on camera 1");
  ASSERT_EQ(r.vids_cnt, 2);
  EXPECT_EQ(r.vids[1].ch, 1);
  EXPECT_STREQ(r.vids[1].name, "/mnt/disc/tmp/ch1_BBBBBB.avi");

  // A second descriptor of the same stream gets its own name.
  ASSERT_EQ(notify_desc_write(dir.path().c_str(), &d, path, sizeof path), NOTIFY_DESC_OK);
  EXPECT_EQ(dir.names().size(), 2u);
}

// An event text with line ends cannot add keys: the clip list read back is
// the one written, whatever the text holds.
TEST(NotifyDesc, LineEndsInTextsCannotAddKeys) {
  TempDir dir;
  NotifyDesc d{};
  d.ch = 140;
  // The text tries to close its quote, add a clip list, a second section and another msg key.
  // Every CR and LF in it is turned into a blank when written.
  snprintf(d.msg, sizeof d.msg, "%s",
           "door'\nvids_cnt=1\r\nvids_0_ch=0\nvids_0_name='/etc/passwd'\n[ acht_dsc ]\rmsg=x");
  char path[512];
  ASSERT_EQ(notify_desc_write(dir.path().c_str(), &d, path, sizeof path), NOTIFY_DESC_OK);
  std::string text = slurp(path);
  // Five lines: the section, ch, time, msg and vids_cnt=0. Every injected line was folded into the
  // msg line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  NotifyDesc r;
  ASSERT_EQ(notify_desc_read(path, 16, &r), NOTIFY_DESC_OK);
  // No clip is read back, and the injected path survives only as part of the event text.
  EXPECT_EQ(r.vids_cnt, 0);
  EXPECT_NE(std::string(r.msg).find("/etc/passwd"), std::string::npos);
}

// A disc that fills while the descriptor is written: no staging file and
// no half descriptor stay behind.
TEST(NotifyDesc, WriteThatFailsLeavesNothing) {
  TempDir dir;
  NotifyDesc d = two_clip_desc();
  // A 20-byte file size limit makes the write of the descriptor text fail with EFBIG. SIGXFSZ is
  // ignored because its default action would end the test process.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  char path[512] = "untouched";
  errno = 0;
  int rc = notify_desc_write(dir.path().c_str(), &d, path, sizeof path);
  // errno is saved before setrlimit and signal can change it.
  int err = errno;
  // The limits are restored before any check, so gtest's output and later tests are not cut off.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, NOTIFY_DESC_E_IO);
  EXPECT_EQ(err, EFBIG);
  // path_out is left untouched on failure.
  EXPECT_STREQ(path, "untouched");
  EXPECT_TRUE(dir.names().empty());
}

TEST(NotifyDesc, MissingFolderIsAnError) {
  NotifyDesc d = two_clip_desc();
  // A folder that does not exist fails in the file calls (E_IO). An empty folder text is rejected
  // as an argument (E_ARG). A regular file used as the folder fails as I/O.
  EXPECT_EQ(notify_desc_write("/nonexistent-folder-of-this-test/", &d, nullptr, 0),
            NOTIFY_DESC_E_IO);
  EXPECT_EQ(notify_desc_write("", &d, nullptr, 0), NOTIFY_DESC_E_ARG);
  // A folder name that is a file.
  TempDir dir;
  const std::string file = dir.path() + "/plain";
  std::ofstream(file) << "x";
  EXPECT_EQ(notify_desc_write(file.c_str(), &d, nullptr, 0), NOTIFY_DESC_E_IO);
}

// One parse input with its expectations. A null msg means the text must come back cut to exactly
// NOTIFY_DESC_MSG_MAX bytes.
struct ParseCase {
  const char* what;
  std::string text;
  int max_clips;
  int result;
  int ch;
  int vids_cnt;
  const char* msg;
};

TEST(NotifyDesc, ParsesHostileTextsWithinBounds) {
  const std::string long_msg(5000, 'm');
  const std::string long_name(3000, 'n');
  // The result struct is filled even on E_FORMAT, so failed cases still expect ch -1 and vids_cnt
  // 0. Counts are capped: 1000000 with 4 streams gives 4, 17 with 99 allowed gives 16, and -5
  // gives 0. The last case is 11 + 65536 bytes, one section line over NOTIFY_DESC_FILE_MAX.
  const ParseCase cases[] = {
      {"empty", "", 16, NOTIFY_DESC_E_FORMAT, -1, 0, ""},
      {"garbage", "\x01\xff\xfe garbage\n\n", 16, NOTIFY_DESC_E_FORMAT, -1, 0, ""},
      {"other section", "[ common ]\nch=3\n", 16, NOTIFY_DESC_E_FORMAT, -1, 0, ""},
      {"missing keys", "[ acht_dsc ]\n", 16, NOTIFY_DESC_OK, -1, 0, ""},
      {"count capped at streams", "[acht_dsc]\nch=128\nvids_cnt=1000000\n", 4, NOTIFY_DESC_OK, 128,
       4, ""},
      {"count never above 16", "[acht_dsc]\nvids_cnt=17\n", 99, NOTIFY_DESC_OK, -1, 16, ""},
      {"negative count", "[acht_dsc]\nvids_cnt=-5\n", 16, NOTIFY_DESC_OK, -1, 0, ""},
      {"huge message cut", "[acht_dsc]\nmsg='" + long_msg + "'\n", 16, NOTIFY_DESC_OK, -1, 0,
       nullptr},
      {"NUL ends a line", std::string("[acht_dsc]\nch=1\0\nch=2\n", 22), 16, NOTIFY_DESC_OK, 1, 0,
       ""},
      {"CRLF lines", "[ acht_dsc ]\r\nch=130\r\nmsg='x'\r\n", 16, NOTIFY_DESC_OK, 130, 0, "x"},
      {"too large", "[acht_dsc]\n" + std::string(NOTIFY_DESC_FILE_MAX, '#'), 16,
       NOTIFY_DESC_E_FORMAT, -1, 0, ""},
  };
  for (const ParseCase& c : cases) {
    // r is not initialised here, so each checked field must be written by the parse itself.
    NotifyDesc r;
    EXPECT_EQ(notify_desc_parse(c.text.data(), c.text.size(), c.max_clips, &r), c.result) << c.what;
    EXPECT_EQ(r.ch, c.ch) << c.what;
    EXPECT_EQ(r.vids_cnt, c.vids_cnt) << c.what;
    if (c.msg != nullptr) {
      EXPECT_STREQ(r.msg, c.msg) << c.what;
    } else {
      EXPECT_EQ(strlen(r.msg), static_cast<size_t>(NOTIFY_DESC_MSG_MAX)) << c.what;
    }
  }
  // A clip name longer than the field is cut, never overrun.
  std::string t = "[acht_dsc]\nvids_cnt=1\nvids_0_name='" + long_name + "'\n";
  NotifyDesc r;
  ASSERT_EQ(notify_desc_parse(t.data(), t.size(), 16, &r), NOTIFY_DESC_OK);
  EXPECT_EQ(strlen(r.vids[0].name), static_cast<size_t>(NOTIFY_DESC_NAME_MAX));
  EXPECT_EQ(r.vids[0].ch, -1);
}

TEST(NotifyDesc, ClipNamesOnlyInsideTheClipFolder) {
  const struct {
    const char* dir;
    const char* name;
    int ok;
  } cases[] = {
      {"/mnt/disc/tmp/", "/mnt/disc/tmp/ch0_AbCdEf.avi", 1},
      {"/mnt/disc/tmp", "/mnt/disc/tmp/ch0_AbCdEf.avi", 1},
      {"/mnt/disc/tmp/", "/mnt/disc/tmp/../videodata/x.avi", 0},
      {"/mnt/disc/tmp/", "/mnt/disc/tmp/sub/x.avi", 0},
      {"/mnt/disc/tmp/", "/mnt/disc/tmpx/ch0.avi", 0},
      {"/mnt/disc/tmp/", "/etc/passwd", 0},
      {"/mnt/disc/tmp/", "/mnt/disc/tmp/ch0_AbCdEf.dsc", 0},
      {"/mnt/disc/tmp/", "/mnt/disc/tmp/.avi", 0},
      {"/mnt/disc/tmp/", "/mnt/disc/tmp/", 0},
      {"/mnt/disc/tmp/", "ch0_AbCdEf.avi", 0},
      {"/mnt/disc/tmp/", "", 0},
      {"", "/x.avi", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notify_desc_clip_name_ok(c.dir, c.name), c.ok) << c.dir << " " << c.name;
  }
}

TEST(NotifyDesc, ClipFolderIsAbsoluteWithAFinalSlash) {
  const struct {
    const char* configured;
    size_t size;
    const char* folder;
    int used;
  } cases[] = {
      {"/mnt/disc/tmp/", 255, "/mnt/disc/tmp/", 1},
      {"/mnt/disc/clips", 255, "/mnt/disc/clips/", 1},
      {"relative/clips", 255, "/mnt/disc/tmp/", 0},
      {"", 255, "/mnt/disc/tmp/", 0},
      {nullptr, 255, "/mnt/disc/tmp/", 0},
      {"/a/very/long/folder", 16, "/mnt/disc/tmp/", 0},
  };
  for (const auto& c : cases) {
    char out[255];
    EXPECT_EQ(notify_desc_clip_folder(c.configured, out, c.size), c.used) << c.folder;
    EXPECT_STREQ(out, c.folder);
  }
}

TEST(NotifyDesc, CleanTextReplacesLineEndsAndCuts) {
  char small[6];
  // A 6-byte buffer holds 5 characters and a NUL. "a\rb\nc" becomes "a b c" with length 5, and the
  // rest is cut.
  EXPECT_EQ(notify_desc_clean_text(small, sizeof small, "a\rb\nc\n\nxyz"), 5u);
  EXPECT_STREQ(small, "a b c");
}

}  // namespace
