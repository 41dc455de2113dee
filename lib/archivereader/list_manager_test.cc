/*
 * Tests the list manager against a temporary folder. run_list_manager runs on a thread while sets
 * are written, removed, and the whole folder goes away and comes back; list_manager_running is
 * checked against a lock held by a forked child; archive_folder_from_config is checked with and
 * without a prefix. Each test works in its own directory under /tmp, removed when the test ends.
 * After each change the loop test sets rescan, so it does not wait out the scan interval, then
 * polls the list file until it names the expected sets.
 */
#include "lib/archivereader/list_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/archive/archive_testkit.h"
#include "lib/archivereader/file_list.h"

namespace dv {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/listmgr_testXXXXXX";
    // mkdtemp fills in the XXXXXX of t in place; the trailing "/" lets callers append names
    // directly.
    path = mkdtemp(t);
    path += "/";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Writes set number `set` holding one group that starts at time t with a single key frame. The
// times the tests pass grow with the set number, so the time-sorted list also comes out in number
// order.
void write_set(const std::string& folder, uint32_t set, int32_t t) {
  ArcSetBuilder b(arc_build_file_header("dev", {{0, ARC_TYPE_VIDEO, "mpeg4", "cam", ""}}));
  b.begin_group(t);
  ArcFrame f;
  b.add_frame(f, "key");
  b.end_group();
  ASSERT_EQ(b.write(folder, set, false), 0);
}

// Gives the set numbers in the order the list file holds them, so a comparison also checks the
// order.
std::vector<uint32_t> listed(const std::string& path) {
  std::vector<FileListEntry> l;
  file_list_load(path, &l);
  std::vector<uint32_t> out;
  for (const FileListEntry& e : l) out.push_back(e.file);
  return out;
}

// Waits (up to 10 s) until the list file names the sets.
bool eventually(const std::string& path, const std::vector<uint32_t>& want) {
  // 200 tries 50 ms apart make the 10 s limit.
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path) && listed(path) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ListManager, FollowsTheFolderAndEmptiesTheListWhenItGoes) {
  TempDir d;
  std::string folder = d.path + "videodata/";
  std::filesystem::create_directory(folder);
  write_set(folder, 1, 100);
  volatile std::sig_atomic_t stop = 0, rescan = 0;
  ListManagerParams p;
  p.folder = folder;
  p.list_path = d.path + "archive.filelist";
  p.stop = &stop;
  p.rescan = &rescan;
  // p is captured by reference; it outlives the thread because the thread is joined before the
  // test returns.
  std::thread t([&p] { run_list_manager(p); });

  EXPECT_TRUE(eventually(p.list_path, {1}));
  write_set(folder, 2, 200);
  write_set(folder, 3, 300);
  // Ends the manager's current wait at once; wait_for clears the flag again afterwards.
  rescan = 1;
  EXPECT_TRUE(eventually(p.list_path, {1, 2, 3}));
  std::filesystem::remove(folder + "00000002.id3");
  rescan = 1;
  EXPECT_TRUE(eventually(p.list_path, {1, 3}));
  // The disc goes away and comes back with the same sets.
  std::filesystem::rename(folder, d.path + "away");
  rescan = 1;
  // stat fails, so the manager saves an empty list and waits missing_seconds; the next rescan ends
  // that wait early too.
  EXPECT_TRUE(eventually(p.list_path, {}));
  std::filesystem::rename(d.path + "away", folder);
  rescan = 1;
  // The manager started a new scanner when the folder vanished, so sets 1 and 3 are listed again
  // although their sizes did not change.
  EXPECT_TRUE(eventually(p.list_path, {1, 3}));

  // wait_for checks stop every 100 ms, so the loop ends and join returns promptly.
  stop = 1;
  t.join();
}

TEST(ListManager, RunningMeansTheLockIsHeld) {
  TempDir d;
  std::string pid = d.path + "filelist_mgr.pid";
  EXPECT_FALSE(list_manager_running(pid));
  std::ofstream(pid) << "12345";  // stale: nobody holds it
  // Only a held lock counts, not the file or the pid written in it.
  EXPECT_FALSE(list_manager_running(pid));
  // ready carries the child's lock result; done keeps the child, and its lock, alive until the
  // parent closes the last write end and the child's read sees end of file.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    close(done[1]);
    int fd = open(pid.c_str(), O_RDWR);
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    // The lock is taken in a child because F_GETLK does not report locks held by the calling
    // process itself.
    char c = fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(list_manager_running(pid));
  close(done[1]);
  waitpid(child, nullptr, 0);
  // The child's locks are released when it exits.
  EXPECT_FALSE(list_manager_running(pid));
  for (int fd : {ready[0], ready[1], done[0]}) close(fd);
}

TEST(ListManager, FolderFromConfiguration) {
  TempDir d;
  std::string ini = d.path + "streams.ini";
  // The missing file gives the default folder.
  EXPECT_EQ(archive_folder_from_config(ini), "/mnt/disc/videodata/");
  std::ofstream(ini) << "[common]\nprefix=/videodata\n";
  // The prefix gets its missing trailing "/" appended.
  EXPECT_EQ(archive_folder_from_config(ini), "/videodata/");
}

}  // namespace
}  // namespace dv
