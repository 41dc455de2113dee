// Committing a store under /tmp: no sidecar, but a failed write never leaves
// a cut file behind.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/inistore/ini_store.h"
#include "lib/inistore/ini_test_util.h"
#include "lib/platform/fileenv.h"

using initest::exists;
using initest::list_dir;
using initest::read_file;
using initest::real;
using initest::write_file;

namespace {

constexpr const char* kOld = "[ s ]\nk = 0\n";
constexpr const char* kNew = "[ s ]\nk = 'a long new value that needs more room than the old'\n\n";

// The commit's file calls fail one after another (1st, 2nd, ... until a
// commit gets through untouched), with each errno a full or failing /tmp
// gives: every time the file is the old text or the new one, whole, and
// nothing staged is left beside it.
TEST(IniTmpCommitFaults, EachFailingCallLeavesOldOrNewFileWhole) {
  for (int err : {ENOSPC, EIO}) {
    std::string dir = "/tmp/faults-" + std::to_string(err);
    std::filesystem::create_directories(real(dir));
    std::string path = dir + "/x.ini";
    uint64_t n = 1;
    bool completed = false;
    for (; !completed && n < 32; ++n) {
      SCOPED_TRACE("errno " + std::to_string(err) + ", failing call " + std::to_string(n));
      write_file(path, kOld);
      ConfigHandle* h = ConfigOpen(path.c_str(), 1);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(ConfigWriteStr(h, "s", "k", "a long new value that needs more room than the old"),
                0);
      dv::FaultyFileEnv env;
      env.fail_at = n;
      env.fail_errno = err;
      int rc;
      {
        dv::ScopedFileEnv use(&env);
        rc = ConfigCommit(h);
      }
      h->modified = 0;
      ConfigClose(h);
      completed = env.failed == 0;
      EXPECT_EQ(rc, completed ? CONFIG_OK : CONFIG_FILE_ERROR);
      std::string now = read_file(path);
      EXPECT_TRUE(now == kOld || now == kNew) << now;
      if (completed) {
        EXPECT_EQ(now, kNew);
      }
      EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"x.ini"}));
    }
    EXPECT_TRUE(completed);
    // Open, write, sync, rename and the folder's open and sync.
    EXPECT_GE(n, 6u);
  }
}

// A file under /tmp keeps its permissions when it is replaced.
TEST(IniTmpCommit, KeepsThePermissionsOfTheFile) {
  std::filesystem::create_directories(real("/tmp/perm"));
  std::string path = "/tmp/perm/x.ini";
  write_file(path, kOld);
  ASSERT_EQ(chmod(real(path).c_str(), 0600), 0);
  ConfigHandle* h = ConfigOpen(path.c_str(), 1);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ConfigWriteInt(h, "s", "k", 1), 0);
  ASSERT_EQ(ConfigClose(h), CONFIG_OK);
  struct stat st;
  ASSERT_EQ(stat(real(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(path + ".md5"));
}

}  // namespace
