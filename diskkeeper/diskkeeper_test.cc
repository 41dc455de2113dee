/*
 * Tests diskkeeper's pieces: recognising recording names and grouping them into sets, age codes
 * and limit times, loading [saver] settings from INI text, and the folder work. That folder work
 * deletes, moves and ages out whole sets and trims the mail queue and lost+found. The Folder
 * fixture gives each test a fresh temporary directory, with helpers to write files and build sets
 * whose index holds encoded records. Fault cases install a dv::FaultyFileEnv or a custom FileEnv
 * through dv::ScopedFileEnv, so that a chosen file call fails or a space query reports less room.
 * Standard error is captured to check the messages.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "diskkeeper/dk_cycle.h"
#include "diskkeeper/dk_groups.h"
#include "diskkeeper/dk_settings.h"
#include "diskkeeper/dk_store.h"
#include "lib/archive/archive_format.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/fileenv.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ names

TEST(Groups, OnlyEightHexDigitsAndAKnownEndingAreRecordings) {
  // set -1 expects no recording, and -2 expects set 0xffffffff. A name counts only as exactly
  // eight hex digits, one dot and one of the known endings. Shorter digit runs, non-hex digits, a
  // leading dot, a double dot and extra suffixes are refused.
  struct Case {
    const char* name;
    long set;  // -1: not a recording
  } cases[] = {
      {"0000002a.qvs3", 0x2a},
      {"0000002a.id3", 0x2a},
      {"0000002a.evt", 0x2a},
      {"0000002a.hdr", 0x2a},
      {"ffffffff.7d", -2},
      {"0000002a.30m", 0x2a},
      {"0.tmp", -1},
      {"notes.txt", -1},
      {"0000002a.txt", -1},
      {"0000002a", -1},
      {"000002a.id3", -1},
      {"0000002g.id3", -1},
      {".0000002a.newset", -1},
      {"0000002a.id3.bak", -1},
      {"0000002a..id3", -1},
  };
  for (const auto& c : cases) {
    auto got = dk::recording_set(c.name);
    if (c.set == -1) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.set == -2 ? 0xffffffffu : static_cast<uint32_t>(c.set)) << c.name;
    }
  }
}

// The newest set never goes, so a single set gives nothing. Names that are not recordings are
// ignored when grouping.
TEST(Groups, OldestGroupButNeverTheNewest) {
  struct Case {
    std::vector<std::string> names;
    long want;  // -1: none
  } cases[] = {
      {{}, -1},
      {{"00000005.qvs3", "00000005.id3"}, -1},
      {{"4a000000.id3", "4a000000.qvs3", "4b000000.id3"}, 0x4a000000},
      {{"0.tmp", "notes.txt", "00000003.qvs3", "00000007.id3"}, 3},
      {{"0.tmp", "00000003.qvs3"}, -1},
  };
  for (const auto& c : cases) {
    auto got = dk::oldest_removable(dk::group_names(c.names));
    if (c.want < 0)
      EXPECT_FALSE(got.has_value());
    else
      EXPECT_EQ(got.value_or(0), static_cast<uint32_t>(c.want));
  }
}

// ------------------------------------------------------------------ settings

TEST(Settings, AgeCodes) {
  // The recognised codes map to 1, 3 or 7 days, or to 1, 3 or 6 months. Any other code returns
  // false, and both outputs are still written as 0, not left at -1.
  struct Case {
    int32_t code;
    bool limit;
    int days, months;
  } cases[] = {{24, true, 1, 0},   {72, true, 3, 0},  {7, true, 7, 0},  {30, true, 0, 1},
               {90, true, 0, 3},   {180, true, 0, 6}, {0, false, 0, 0}, {45, false, 0, 0},
               {-24, false, 0, 0}, {1, false, 0, 0}};
  for (const auto& c : cases) {
    int d = -1, m = -1;
    EXPECT_EQ(dk::age_limit(c.code, &d, &m), c.limit) << c.code;
    EXPECT_EQ(d, c.days) << c.code;
    EXPECT_EQ(m, c.months) << c.code;
  }
}

TEST(Settings, LimitTimeCountsCalendarMonthsInLocalTime) {
  // The limit is counted in local time, so TZ is fixed to UTC to make the expected seconds hold on
  // any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const int64_t mar31 = 1774958400;  // 2026-03-31 12:00:00 UTC
  EXPECT_EQ(dk::limit_time(mar31, 3, 0), mar31 - 3 * 86400);
  // 2025-12-31 12:00: three months back, in calendar months.
  EXPECT_EQ(dk::limit_time(mar31, 0, 3), 1767182400);
  // 2026-02-31 normalises to 2026-03-03.
  EXPECT_EQ(dk::limit_time(mar31, 0, 1), 1772539200);
}

// Every key load_settings needs, with spaces inside the section brackets. usb_path lacks its
// trailing slash, so the load is expected to add one.
const char* kGood =
    "[ saver ]\n"
    "round_robin = 1\nusb_extend_mode = 0\nmax_storage_time = 72\nfree_size = 100\n"
    "usb_free_size = 50\ninterval = 60\ndisc = '/mnt/disc'\npath = '/mnt/disc/videodata/'\n"
    "usb_disc = '/mnt/usb'\nusb_path = '/mnt/usb/videodata'\ndelete_old_mail = 1\n"
    "mail_path = '/mnt/disc/mailstorage/'\nmax_mail_size = 10\nmax_lost_found_time = 30\n"
    "lost_found_path = '/mnt/disc/lost+found/'\n";

// Unlike the capture test's Ini, this copies each line as it is, including empty ones, and closes
// the list with one extra NUL.
bool load_text(const std::string& text, dk::Settings* s, std::string* bad) {
  std::vector<char> lines;
  // The store's line list: one NUL after each line, one more at the end.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.insert(lines.end(), text.begin() + start, text.begin() + end);
    lines.push_back('\0');
    start = end + 1;
  }
  lines.push_back('\0');
  ConfigHandle* h = ConfigOpenMem(lines.data(), static_cast<int32_t>(lines.size()));
  bool ok = dk::load_settings(h, s, bad);
  ConfigClose(h);
  return ok;
}

// Replaces the whole line that starts with "key =" after a newline. An empty replacement leaves a
// blank line.
std::string replace_line(std::string text, const std::string& key, const std::string& line) {
  size_t at = text.find("\n" + key + " =");
  size_t end = text.find('\n', at + 1);
  return text.substr(0, at + 1) + line + text.substr(end);
}

TEST(Settings, AllKeysRead) {
  dk::Settings s;
  std::string bad;
  ASSERT_TRUE(load_text(kGood, &s, &bad)) << bad;
  EXPECT_EQ(s.free_size, 100);
  EXPECT_EQ(s.usb_free_size, 50);
  EXPECT_EQ(s.path, "/mnt/disc/videodata/");
  EXPECT_EQ(s.usb_path, "/mnt/usb/videodata/");  // the missing "/" added
  EXPECT_EQ(s.max_mail_size, 10);
  // mib turns MiB into bytes: 100 << 20.
  EXPECT_EQ(dk::mib(s.free_size), 100LL << 20);
  // Rewrites usb_disc to the mount and usb_path to MOUNT/videodata/.
  dk::apply_usb_mount(&s, "/mnt/usb2");
  EXPECT_EQ(s.usb_disc, "/mnt/usb2");
  EXPECT_EQ(s.usb_path, "/mnt/usb2/videodata/");
}

TEST(Settings, AMissingOrBadValueFailsTheWholeLoad) {
  struct Case {
    const char* key;
    std::string line;
  } cases[] = {
      {"free_size", ""},
      {"free_size", "free_size = lots"},
      {"free_size", "free_size = 12MB"},
      {"free_size", "free_size = -5"},
      {"interval", "interval = 0"},
      {"interval", "interval = ''"},
      {"max_mail_size", "max_mail_size = 99999999999"},
      {"path", "path = ''"},
      {"mail_path", "mail_path = '/" + std::string(300, 'x') + "/'"},
      {"lost_found_path", ""},
  };
  for (const auto& c : cases) {
    dk::Settings s;
    s.free_size = 777;
    std::string bad;
    // bad names the offending key. The cases are: non-numbers, a number with a suffix, negatives,
    // interval 0, an empty quoted value, a size too large for the field and a missing key. A
    // mail_path of 302 characters is refused.
    EXPECT_FALSE(load_text(replace_line(kGood, c.key, c.line), &s, &bad)) << c.line;
    EXPECT_EQ(bad, c.key) << c.line;
    EXPECT_EQ(s.free_size, 777) << "a failed load leaves the settings alone";
  }
  dk::Settings s;
  std::string bad;
  // 254 characters are accepted, so the length limit lies between 254 and 302.
  EXPECT_TRUE(load_text(
      replace_line(kGood, "mail_path", "mail_path = '/" + std::string(252, 'x') + "/'"), &s, &bad));
}

// ------------------------------------------------------------------ folders

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dk_test.XXXXXX";
    // mkdtemp fills in the XXXXXX part, and a failed ASSERT here stops the test before it runs.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
  }
  void TearDown() override { fs::remove_all(top_); }

  std::string dir(const std::string& sub) {
    // The trailing slash lets tests append file names directly.
    std::string d = top_ + "/" + sub + "/";
    fs::create_directories(d);
    return d;
  }
  static void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static std::set<std::string> names(const std::string& d) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }
  // A set whose index ends with a group at time last (and a torn tail when
  // asked).
  static void make_set(const std::string& d, uint32_t set, int64_t last, bool torn = false) {
    // Two 24-byte index records, 100 seconds apart, with the time truncated to 32 bits. A torn
    // tail adds 10 bytes, less than one record. The set also gets a data file, an empty evt file
    // and a 30m file.
    std::string idx;
    for (int64_t t : {last - 100, last}) {
      dv::ArcIndexRecord r;
      r.pair_count = 6;
      r.time = static_cast<int32_t>(static_cast<uint32_t>(t));
      uint8_t raw[24];
      dv::arc_encode_index_record(r, raw);
      idx.append(reinterpret_cast<char*>(raw), 24);
    }
    if (torn) idx.append(10, '\x7f');
    put(dv::arc_file_name(d, set, "id3"), idx);
    put(dv::arc_file_name(d, set, "qvs3"), "data of " + std::to_string(set));
    put(dv::arc_file_name(d, set, "evt"), "");
    put(d + "/" + std::string(dv::arc_file_name("", set, "30m")), "s");
  }

  std::string top_;
};

TEST_F(Folder, AGroupGoesWholeAndNothingElse) {
  std::string d = dir("videodata");
  for (const char* n : {"4a000000.id3", "4a000000.qvs3", "4b000000.id3", "0.tmp", "notes.txt",
                        "4a000000.txt", ".4c000000.newset"})
    put(d + n, "x");
  fs::create_directory(d + "4a000000.qvs3.d");
  // Only the 4a000000 group's recording files go. The .txt name, the hidden .newset name, the .tmp
  // file and the .qvs3.d directory stay. The log shows the data file removed before the index.
  testing::internal::CaptureStderr();
  EXPECT_EQ(dk::delete_first_group(d), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Deleting file " + d + "4a000000.qvs3\nDeleting file " + d + "4a000000.id3\n");
  EXPECT_EQ(names(d), (std::set<std::string>{"4b000000.id3", "0.tmp", "notes.txt", "4a000000.txt",
                                             ".4c000000.newset", "4a000000.qvs3.d"}));
  // The newest set stays, whatever else is there.
  EXPECT_EQ(dk::delete_first_group(d), -1);
  EXPECT_TRUE(fs::exists(d + "4b000000.id3"));
}

TEST_F(Folder, AFailedDeleteEndsThePassAndTheNextOneFinishesTheGroup) {
  std::string d = dir("videodata");
  make_set(d, 1, 1000);
  make_set(d, 2, 2000);
  // Round n fails the n-th unlink with EACCES, so the pass returns -1 and logs. When n is 1
  // nothing was removed, and set 1 stays whole for the next round. Otherwise a clean pass removes
  // the rest of set 1, and the set is rebuilt.
  for (uint64_t n = 1; n <= 4; ++n) {
    dv::FaultyFileEnv env;
    env.ops = dv::kOpUnlink;
    env.fail_at = n;
    env.fail_errno = EACCES;
    {
      dv::ScopedFileEnv scope(&env);
      testing::internal::CaptureStderr();
      EXPECT_EQ(dk::delete_first_group(d), -1);
      std::string out = testing::internal::GetCapturedStderr();
      EXPECT_NE(out.find("Can't delete file "), std::string::npos) << out;
    }
    // The data file goes first: once anything is gone, the set is.
    EXPECT_EQ(fs::exists(d + "00000001.qvs3"), n == 1);
    EXPECT_TRUE(fs::exists(d + "00000002.qvs3"));
    if (n == 1) continue;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dk::delete_first_group(d), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(d).count("00000001.id3"), 0u);
    make_set(d, 1, 1000);
  }
}

TEST_F(Folder, ASetOpenForWritingStaysAReaderDoesNot) {
  std::string d = dir("videodata");
  make_set(d, 1, 1000);
  make_set(d, 2, 2000);
  {
    // A writer opened with O_WRONLY | O_APPEND on any file of set 1 marks it as being written. Set
    // 2 is the newest, so nothing can be deleted.
    int w = ::open((d + "00000001.evt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(w, 0);
    EXPECT_TRUE(dk::set_being_written(d, 1));
    EXPECT_FALSE(dk::set_being_written(d, 2));
    testing::internal::CaptureStderr();
    EXPECT_EQ(dk::delete_first_group(d), -1);
    testing::internal::GetCapturedStderr();
    ::close(w);
  }
  // A read-only open does not hold the set.
  int r = ::open((d + "00000001.qvs3").c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_FALSE(dk::set_being_written(d, 1));
  testing::internal::CaptureStderr();
  EXPECT_EQ(dk::delete_first_group(d), 0);
  testing::internal::GetCapturedStderr();
  ::close(r);
  EXPECT_FALSE(fs::exists(d + "00000001.qvs3"));
}

TEST_F(Folder, MoveCopiesWholeThenDeletesTheSource) {
  // Only the USB mount exists; the move creates the videodata folder under it. The 200000-byte
  // data file makes the copy larger than one small write.
  std::string src = dir("disc/videodata"), dst = top_ + "/usb/videodata/";
  fs::create_directories(top_ + "/usb");
  make_set(src, 1, 1000);
  make_set(src, 2, 2000);
  put(src + "00000001.qvs3", std::string(200000, 'q'));
  std::map<std::string, std::string> before;
  for (const auto& n : names(src))
    if (n.rfind("00000001.", 0) == 0) before[n] = get(src + n);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dk::move_first_group(src, dst, top_ + "/usb", nullptr), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Moving file " + src + "00000001.qvs3 to " + dst), std::string::npos) << out;
  for (const auto& [n, bytes] : before) {
    EXPECT_FALSE(fs::exists(src + n)) << n;
    EXPECT_EQ(get(dst + n), bytes) << n;
  }
  EXPECT_TRUE(fs::exists(src + "00000002.qvs3"));
}

// Every write, sync, open, rename and delete of a move failing in turn:
// each file is whole in one place at least, and a copy that is left is
// whole.
TEST_F(Folder, AMoveFailingAtAnyStepLosesNothing) {
  std::string src = dir("disc/videodata"), dst = dir("usb/videodata");
  // Rebuilds both folders, so every round starts from the same files.
  auto fresh = [&] {
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(src);
    fs::create_directories(dst);
    make_set(src, 1, 1000);
    make_set(src, 2, 2000);
    put(src + "00000001.qvs3", std::string(150000, 'q'));
  };
  fresh();
  std::map<std::string, std::string> want;
  for (const auto& n : names(src))
    if (n.rfind("00000001.", 0) == 0) want[n] = get(src + n);
  // A run with no failure counts the file calls a full move makes. Round n then fails call n,
  // alternating EIO and ENOSPC. Each file must be in at least one place and byte-identical
  // wherever it is. A return of 0 means every file is on the destination only.
  dv::FaultyFileEnv count;
  {
    dv::ScopedFileEnv scope(&count);
    testing::internal::CaptureStderr();
    ASSERT_EQ(dk::move_first_group(src, dst, top_ + "/usb", nullptr), 0);
    testing::internal::GetCapturedStderr();
  }
  ASSERT_GT(count.calls, 8u);
  for (uint64_t n = 1; n <= count.calls; ++n) {
    fresh();
    dv::FaultyFileEnv env;
    env.fail_at = n;
    env.fail_errno = n % 2 ? EIO : ENOSPC;
    int rc;
    {
      dv::ScopedFileEnv scope(&env);
      testing::internal::CaptureStderr();
      rc = dk::move_first_group(src, dst, top_ + "/usb", nullptr);
      testing::internal::GetCapturedStderr();
    }
    for (const auto& [name, bytes] : want) {
      bool at_src = fs::exists(src + name), at_dst = fs::exists(dst + name);
      EXPECT_TRUE(at_src || at_dst) << name << " lost, failing call " << n;
      if (at_src) {
        EXPECT_EQ(get(src + name), bytes) << name << " call " << n;
      }
      if (at_dst) {
        EXPECT_EQ(get(dst + name), bytes) << name << " call " << n;
      }
      if (rc == 0) {
        EXPECT_TRUE(at_dst && !at_src) << name << " call " << n;
      }
    }
    EXPECT_TRUE(fs::exists(src + "00000002.qvs3"));
  }
}

// A destination whose space query reports only `room` bytes free below
// `under`, whatever really is there.
class CrampedDisc : public dv::FileEnv {
 public:
  std::string under;
  int64_t room = 0;
  // Passes the query through. For paths under `under` it sets block size 1 and available blocks to
  // room, so free bytes equal room.
  int statfs(const char* path, struct statfs* out) override {
    int r = dv::FileEnv::statfs(path, out);
    if (r == 0 && std::string(path).rfind(under, 0) == 0) {
      out->f_bsize = 1;
      out->f_bavail = static_cast<decltype(out->f_bavail)>(room);
    }
    return r;
  }
};

TEST_F(Folder, AGroupThatCannotFitOnTheUsbDiscIsDeletedInstead) {
  std::string src = dir("disc/videodata"), dst = dir("usb/videodata");
  make_set(src, 5, 1000);
  make_set(src, 6, 2000);
  put(src + "00000005.qvs3", std::string(5000, 'q'));
  // With room at 100, the 5000-byte data file never fits. The USB disc's older sets 1 and 2 are
  // deleted first to make space. Then the data file is deleted from the disc with a message, and
  // no part of set 5 stays on either side.
  make_set(dst, 1, 500);  // older recordings there go first
  make_set(dst, 2, 600);
  CrampedDisc env;
  env.under = top_ + "/usb";
  env.room = 100;  // the small files fit, the data file never does
  dv::ScopedFileEnv scope(&env);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dk::move_first_group(src, dst, top_ + "/usb", nullptr), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Can't copy file " + src + "00000005.qvs3. Deleting this file from disc"),
            std::string::npos)
      << out;
  std::set<uint32_t> left_src, left_dst;
  for (const auto& n : names(src)) left_src.insert(*dk::recording_set(n));
  for (const auto& n : names(dst)) left_dst.insert(*dk::recording_set(n));
  EXPECT_EQ(left_src, std::set<uint32_t>{6});
  // The USB disc gave up its older sets, and keeps no part of set 5.
  EXPECT_TRUE(left_dst.empty()) << out;
}

TEST_F(Folder, OutdatedGroupsByTheirLastWholeIndexRecord) {
  setenv("TZ", "UTC", 1);
  tzset();
  const int64_t now = 1774958400;
  std::string d = dir("videodata");
  make_set(d, 1, now - 5 * 86400);
  // Cutoff is three days back. Sets 1, 2 and 4 are older and go; set 2 is judged by its last whole
  // record at four days, not by the torn bytes. Set 3 is newer, and set 0 has no whole record, so
  // look_last_record gives -1 and it is kept. A missing index also gives -1.
  make_set(d, 2, now - 4 * 86400, /*torn=*/true);  // the torn tail is not a record
  make_set(d, 3, now - 2 * 86400);
  make_set(d, 4, now - 9 * 86400);   // newest, recording stopped: ages like the others
  put(d + "00000000.id3", "short");  // no whole record: time unknown, kept
  dv::FaultyFileEnv env;
  // env.clock makes the file layer report `now` as the current time.
  env.clock = now;
  dv::ScopedFileEnv scope(&env);
  testing::internal::CaptureStderr();
  dk::delete_outdated_files(d, dk::limit_time(now, 3, 0));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Deleting the outdated files\nDeleting file " + d +
                     "00000001.qvs3 (max storage limit)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Deleting file " + d + "00000004.qvs3 (max storage limit)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Files deleted\n"), std::string::npos);
  EXPECT_EQ(dk::look_last_record(d + "00000003.id3"), now - 2 * 86400);
  EXPECT_EQ(dk::look_last_record(d + "00000000.id3"), -1);
  EXPECT_EQ(dk::look_last_record(d + "0000000a.id3"), -1);
  std::set<uint32_t> left;
  for (const auto& n : names(d)) left.insert(*dk::recording_set(n));
  EXPECT_EQ(left, (std::set<uint32_t>{0, 3}));
}

// Every outdated set goes, the newest too, but the one the recorder holds
// open for writing, whichever it is.
TEST_F(Folder, OutdatedSetsGoButTheOneBeingWritten) {
  setenv("TZ", "UTC", 1);
  tzset();
  const int64_t now = 1774958400;
  // Both sets are 11 and 12 days old, past the seven-day limit. Only the one held open, oldest or
  // newest, stays.
  const int64_t limit = dk::limit_time(now, 7, 0);
  struct Case {
    int held;  // set held open for writing, 0 = none
    std::set<uint32_t> left;
  };
  for (const Case& c : {Case{0, {}}, Case{2, {2}}, Case{1, {1}}}) {
    std::string d = dir("videodata" + std::to_string(c.held));
    make_set(d, 1, now - 12 * 86400);
    make_set(d, 2, now - 11 * 86400);
    int w = -1;
    if (c.held != 0) {
      w = ::open(dv::arc_file_name(d, static_cast<uint32_t>(c.held), "id3").c_str(),
                 O_WRONLY | O_APPEND);
      ASSERT_GE(w, 0);
    }
    testing::internal::CaptureStderr();
    dk::delete_outdated_files(d, limit);
    std::string out = testing::internal::GetCapturedStderr();
    if (w >= 0) ::close(w);
    std::set<uint32_t> left;
    for (const auto& n : names(d)) left.insert(*dk::recording_set(n));
    EXPECT_EQ(left, c.left) << "held " << c.held << "\n" << out;
  }
}

TEST_F(Folder, AFailedSpaceQueryFreesNothing) {
  dk::Instance in;
  in.cfg.disc = top_;
  in.cfg.path = dir("videodata");
  in.cfg.round_robin = 1;
  // The free space is never enough, so without the failure every set but the newest would be
  // deleted.
  in.cfg.free_size = 0x7fffffff;  // never enough: everything but the newest would go
  in.main_on = true;
  make_set(in.cfg.path, 1, 1000);
  make_set(in.cfg.path, 2, 2000);
  make_set(in.cfg.path, 3, 3000);
  dv::FaultyFileEnv env;
  env.ops = dv::kOpStatfs;
  env.fail_at = 1;
  // sticky keeps every statfs failing from the first one on, so the pass stops after the error and
  // deletes nothing: 3 sets × 4 files remain.
  env.sticky = true;
  {
    dv::ScopedFileEnv scope(&env);
    testing::internal::CaptureStderr();
    dk::check_old_files(in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CheckOldFiles\nError getting free space of " + top_ +
                  "\nError getting available space!\n");
  }
  EXPECT_EQ(names(in.cfg.path).size(), 12u);
  testing::internal::CaptureStderr();
  // Without the failing layer, space is still never enough. Sets go until only the newest is left,
  // and the pass then reports it has nothing left to delete.
  dk::check_old_files(in);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Error: no file to delete, and there is no free space!!!"), std::string::npos);
  EXPECT_EQ(names(in.cfg.path).size(), 4u);  // the newest set stays
}

TEST_F(Folder, MailQueueKeepsTheLastFiles) {
  std::string d = dir("mailstorage");
  for (int i = 0; i < 12; ++i) put(d + "1700000" + std::to_string(100 + i) + ".mail", "m");
  fs::create_directory(d + "0sub");
  testing::internal::CaptureStderr();
  // 12 mail files with a limit of 10: the two lowest names go. The 0sub directory is not counted
  // or removed, which leaves 11 names.
  dk::delete_old_mail(d, 10);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Deleting mail file " + d + "1700000100.mail ok\nDeleting mail file " + d +
                     "1700000101.mail ok\n");
  EXPECT_EQ(names(d).size(), 11u);
}

TEST_F(Folder, LostFoundByStatusChangeTime) {
  std::string d = dir("lost+found");
  put(d + "#123", "a");
  put(d + "#124", "b");
  fs::create_directory(d + "#125");
  testing::internal::CaptureStderr();
  // A limit an hour in the past makes every entry newer, so nothing goes. A limit an hour ahead
  // removes both files but not the #125 directory.
  dk::delete_old_lost_found(d, time(nullptr) - 3600);  // all newer than the limit
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  dk::delete_old_lost_found(d, time(nullptr) + 3600);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Deleting lost+found file " + d + "#123 ok"), std::string::npos);
  EXPECT_EQ(names(d), std::set<std::string>{"#125"});
}

}  // namespace
