// The file helpers and the fault-injecting environment.
#include "lib/platform/fileio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/fileenv.h"

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/fileio_test_XXXXXX";
  // mkdtemp replaces the XXXXXX in place; every test needs a fresh folder, so a failure aborts the
  // run.
  if (mkdtemp(tmpl) == nullptr) abort();
  return tmpl;
}

std::string slurp(const std::string& path) {
  std::string out;
  // Reads with the raw system calls, bypassing any installed environment; a file that cannot be
  // opened reads as "<missing>", which matches no expected text.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  ::close(fd);
  return out;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Sorted so that comparisons with a literal list do not depend on folder order.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives out at most `step` bytes per write call, and an EINTR before each.
class ShortWrites : public dv::FileEnv {
 public:
  size_t step = 3;
  bool interrupt = true;
  ssize_t write(int fd, const void* p, size_t n) override {
    // interrupt is toggled before it is tested, so starting from true the first call writes, the
    // second fails with EINTR, and they alternate from there.
    if ((interrupt = !interrupt)) {
      errno = EINTR;
      return -1;
    }
    return FileEnv::write(fd, p, n < step ? n : step);
  }
  ssize_t writev(int fd, const struct iovec* iov, int n) override {
    if ((interrupt = !interrupt)) {
      errno = EINTR;
      return -1;
    }
    // Only part of the first non-empty piece.
    for (int i = 0; i < n; ++i) {
      if (iov[i].iov_len == 0) continue;
      // The bytes go out with a plain write to the real system, so one call carries at most step
      // bytes of one piece; an all-empty list returns 0.
      return FileEnv::write(fd, iov[i].iov_base, iov[i].iov_len < step ? iov[i].iov_len : step);
    }
    return 0;
  }
  ssize_t pwrite(int fd, const void* p, size_t n, off_t off) override {
    return FileEnv::pwrite(fd, p, n < step ? n : step, off);
  }
};

TEST(UniqueFd, ClosesOnResetAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    dv::UniqueFd a(raw);
    dv::UniqueFd b(std::move(a));
    // A moved-from owner holds -1, so its destructor closes nothing and raw is closed once, by c.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    dv::UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);  // closed when the owner went
  dv::UniqueFd d(::open("/dev/null", O_RDONLY));
  int kept = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_GE(fcntl(kept, F_GETFD), 0);  // released, not closed
  ::close(kept);
}

TEST(Mapping, MapsAndUnmaps) {
  std::string dir = temp_dir();
  std::string path = dir + "/m";
  dv::UniqueFd fd = dv::open_file(path, O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(dv::write_all(fd.get(), "abcdef", 6), 0);
  dv::Mapping m;
  ASSERT_TRUE(m.map(fd.get(), 6, PROT_READ, MAP_SHARED));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), m.size()), "abcdef");
  dv::Mapping n = std::move(m);
  EXPECT_FALSE(m.valid());
  EXPECT_TRUE(n.valid());
  n.reset();
  EXPECT_FALSE(n.valid());
  // map() refuses a zero length, and the failed call leaves m empty.
  EXPECT_FALSE(m.map(fd.get(), 0, PROT_READ, MAP_SHARED));
  std::filesystem::remove_all(dir);
}

TEST(WriteLoops, GoOnAfterShortCountsAndEintr) {
  std::string dir = temp_dir();
  std::string path = dir + "/f";
  ShortWrites shorts;
  // Every write in this test goes through ShortWrites; the descriptor's offset lets each loop
  // carry on where the last one stopped.
  dv::ScopedFileEnv use(&shorts);
  dv::UniqueFd fd = dv::open_file(path, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(dv::write_all(fd.get(), "0123456789", 10), 0);
  char a[] = "abcde", b[] = "", c[] = "XYZ";
  struct iovec v[3] = {{a, 5}, {b, 0}, {c, 3}};
  // The pieces land at offsets 10 to 17 after the ten digits; the empty middle piece is stepped
  // over.
  ASSERT_EQ(dv::write_all_v(fd.get(), v, 3), 0);
  // Overwrites offsets 2 to 9 in steps of at most 3 bytes, giving the text checked next.
  ASSERT_EQ(dv::write_at(fd.get(), 2, "--------", 8), 0);
  EXPECT_EQ(slurp(path), "01--------abcdeXYZ");
  char got[6] = {};
  // Offsets 12 to 16 of "01--------abcdeXYZ" are c, d, e, X and Y.
  ASSERT_EQ(dv::read_at(fd.get(), 12, got, 5), 0);
  EXPECT_STREQ(got, "cdeXY");
  // Past the end: an error, not a short success.
  EXPECT_EQ(dv::read_at(fd.get(), 16, got, 5), -1);
  // From 16 only "YZ" is left; the next pread returns 0, which read_at turns into EIO.
  EXPECT_EQ(errno, EIO);
  std::vector<uint8_t> whole;
  ASSERT_TRUE(dv::read_whole(fd.get(), &whole));
  EXPECT_EQ(whole.size(), 18u);
  std::filesystem::remove_all(dir);
}

TEST(WriteLoops, WriteThatMakesNoProgressIsAnError) {
  class Stuck : public dv::FileEnv {
    ssize_t write(int, const void*, size_t) override { return 0; }
  } stuck;
  dv::ScopedFileEnv use(&stuck);
  // Stuck returns 0 on every call, so without the EIO check write_all would loop forever;
  // descriptor 1 is never actually written.
  EXPECT_EQ(dv::write_all(1, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
}

TEST(FaultyFileEnv, FailsTheChosenCallOnlyAndCounts) {
  std::string dir = temp_dir();
  dv::FaultyFileEnv env;
  env.fail_at = 2;
  env.fail_errno = ENOSPC;
  dv::ScopedFileEnv use(&env);
  dv::UniqueFd fd = dv::open_file(dir + "/f", O_WRONLY | O_CREAT, 0600);  // call 1
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(dv::write_all(fd.get(), "ab", 2), -1);  // call 2
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(dv::write_all(fd.get(), "ab", 2), 0);  // call 3
  EXPECT_EQ(env.calls, 3u);
  EXPECT_EQ(env.failed, 1u);
  // The failed call touched nothing, so the file holds only the bytes of call 3.
  EXPECT_EQ(slurp(dir + "/f"), "ab");
  // Sticky: the disc stays gone.
  env.sticky = true;
  env.calls = 0;
  env.fail_at = 1;
  EXPECT_EQ(dv::file_env().fdatasync(fd.get()), -1);
  EXPECT_EQ(dv::file_env().rename((dir + "/f").c_str(), (dir + "/g").c_str()), -1);
  // fdatasync is call 1 and fails; sticky makes the rename, call 2, fail as well, bringing failed
  // from 1 to 3.
  EXPECT_EQ(env.failed, 3u);
  // Counting only some kinds of call.
  env.sticky = false;
  env.calls = 0;
  env.ops = dv::kOpRename;
  env.fail_at = 0;
  EXPECT_EQ(dv::write_all(fd.get(), "c", 1), 0);
  // With ops set to kOpRename the write is neither counted nor failable.
  EXPECT_EQ(env.calls, 0u);
  env.clock = 1234;
  EXPECT_EQ(dv::file_env().now(), 1234);
  std::filesystem::remove_all(dir);
}

TEST(FaultyFileEnv, InstalledOnlyForItsScope) {
  dv::FaultyFileEnv env;
  {
    dv::ScopedFileEnv use(&env);
    EXPECT_EQ(&dv::file_env(), &env);
  }
  // The destructor put back the system environment that was in use before.
  EXPECT_EQ(&dv::file_env(), &dv::system_file_env());
}

TEST(ReplaceFile, NewTextWholeAndNothingLeftBehind) {
  std::string dir = temp_dir();
  std::string path = dir + "/cfg";
  ASSERT_EQ(dv::replace_file(path, path + ".tmp", "old", 3), 0);
  ::chmod(path.c_str(), 0600);
  dv::ReplaceOptions keep;
  keep.keep_mode = true;
  ASSERT_EQ(dv::replace_file(path, path + ".tmp", "new text", 8, keep), 0);
  EXPECT_EQ(slurp(path), "new text");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // keep_mode copies the 0600 of the existing target instead of the default 0666 less the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The staged cfg.tmp was renamed away, so only the target remains.
  EXPECT_EQ(names(dir), std::vector<std::string>{"cfg"});
  std::filesystem::remove_all(dir);
}

// Every call of a replacement failing in turn: before the rename the old
// text stays and the staged file goes; the folder flush comes after it.
TEST(ReplaceFile, EachFailurePointKeepsOldOrNewWhole) {
  std::string dir = temp_dir();
  std::string path = dir + "/cfg";
  ASSERT_EQ(dv::replace_file(path, path + ".tmp", "old", 3), 0);
  bool completed = false;
  uint64_t n = 1;
  // Run n fails the n-th counted call. With six counted calls, runs 1 to 6 each fail one, run 7
  // fails none and completes, and n leaves the loop at 8; the bound of 100 stops the loop if
  // completion never comes.
  for (; !completed && n < 100; ++n) {
    dv::FaultyFileEnv env;
    env.fail_at = n;
    int r;
    {
      dv::ScopedFileEnv use(&env);
      r = dv::replace_file(path, path + ".tmp", "new", 3);
    }
    std::string now = slurp(path);
    SCOPED_TRACE("failing call " + std::to_string(n));
    EXPECT_TRUE(now == "old" || now == "new") << now;
    EXPECT_EQ(names(dir), std::vector<std::string>{"cfg"});
    // failed stays 0 only when fail_at lies beyond the calls the replacement made.
    if (env.failed == 0) {
      EXPECT_EQ(r, 0);
      completed = true;
    } else {
      EXPECT_EQ(r, -1);
    }
    // A failure at the folder open or flush comes after the rename and leaves the new text; the
    // old text is restored, through the real system again, so every run starts from the same
    // state.
    if (now == "new") {
      ASSERT_EQ(dv::replace_file(path, path + ".tmp", "old", 3), 0);
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(n, 6u);  // open, write, fsync, rename, folder open, folder fsync
  std::filesystem::remove_all(dir);
}

TEST(StagedFile, RemovedUnlessPutInPlaceAndKeptOpenAfter) {
  std::string dir = temp_dir();
  {
    dv::StagedFile f;
    ASSERT_EQ(f.create(dir + "/.new", dir + "/set"), 0);
    ASSERT_EQ(dv::write_all(f.fd(), "head", 4), 0);
    EXPECT_EQ(names(dir), std::vector<std::string>{".new"});
  }
  EXPECT_TRUE(names(dir).empty());  // given up: nothing left behind
  dv::UniqueFd kept;
  {
    dv::StagedFile f;
    ASSERT_EQ(f.create(dir + "/.new", dir + "/set"), 0);
    ASSERT_EQ(dv::write_all(f.fd(), "head", 4), 0);
    ASSERT_EQ(f.publish(), 0);
    EXPECT_TRUE(f.put_in_place());
    // Moving the descriptor out keeps the file open after the StagedFile goes; the rename kept the
    // same file, so later writes go under its final name from offset 4.
    kept = std::move(f.file());
  }
  ASSERT_EQ(dv::write_all(kept.get(), "+more", 5), 0);  // the same file, under its name
  EXPECT_EQ(slurp(dir + "/set"), "head+more");
  EXPECT_EQ(names(dir), std::vector<std::string>{"set"});
  std::filesystem::remove_all(dir);
}

TEST(FolderOf, Paths) {
  EXPECT_EQ(dv::folder_of("/etc/a.ini"), "/etc");
  EXPECT_EQ(dv::folder_of("/a"), "/");
  EXPECT_EQ(dv::folder_of("a"), ".");
}

// A cut keeps what was synced plus a prefix of what came after; a rename
// whose folder was not flushed may be lost, never both names kept or none.
TEST(PowerLossFileEnv, CutKeepsSyncedBytesAndAPrefixOfTheRest) {
  const std::string dir = temp_dir();
  dv::PowerLossFileEnv env;
  {
    dv::ScopedFileEnv use(&env);
    // The events recorded are the creation of a, its write, its fsync, the folder flush, two more
    // writes and the rename; the flush comes before the rename, which therefore stays unflushed.
    dv::UniqueFd fd = dv::open_file(dir + "/a", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(dv::write_all(fd.get(), "synced", 6), 0);
    ASSERT_EQ(env.fsync(fd.get()), 0);
    ASSERT_EQ(dv::sync_folder(dir), 0);
    ASSERT_EQ(dv::write_all(fd.get(), "-more", 5), 0);
    ASSERT_EQ(dv::write_all(fd.get(), "-last", 5), 0);
    ASSERT_EQ(env.rename((dir + "/a").c_str(), (dir + "/b").c_str()), 0);
  }
  EXPECT_EQ(slurp(dir + "/b"), "synced-more-last");  // the real system saw it all
  // A fixed seed makes the 200 drawn cut states the same on every run.
  std::mt19937_64 rng(7);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string out = temp_dir();
    // Cutting after all events: a keeps its six synced bytes plus a prefix, possibly torn, of the
    // two later writes, and the unflushed rename may or may not survive.
    ASSERT_EQ(env.build_cut_state(env.events(), dir, out, rng), 0);
    std::vector<std::string> left = names(out);
    ASSERT_EQ(left.size(), 1u);
    std::string text = slurp(out + "/" + left[0]);
    EXPECT_EQ(text.substr(0, 6), "synced");
    EXPECT_EQ(text, std::string("synced-more-last").substr(0, text.size()));
    seen.insert(left[0] + ":" + text);
    std::filesystem::remove_all(out);
  }
  // Either name with neither later write or with both, the four outcomes that need no torn write.
  for (const char* want : {"a:synced", "b:synced", "a:synced-more-last", "b:synced-more-last"}) {
    EXPECT_EQ(seen.count(want), 1u) << want;
  }
  EXPECT_GT(seen.size(), 4u);  // torn writes too
  // Before the folder flush the new name may be lost; at the start nothing
  // is there at all.
  const std::string out = temp_dir();
  // Point 0 lies before the creation of a, and a did not exist before it was first opened, so
  // nothing is written to out.
  ASSERT_EQ(env.build_cut_state(0, dir, out, rng), 0);
  EXPECT_TRUE(names(out).empty());
  std::filesystem::remove_all(out);
  std::filesystem::remove_all(dir);
}

}  // namespace
