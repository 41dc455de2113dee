// The file system and the clock as the recorder and the configuration store
// see them: every call that changes a file (open, write, sync, rename,
// unlink, truncate), the free-space query and the wall clock go through the
// process's one FileEnv. The default is the real system; a test installs
// its own to make a chosen call fail and to count calls, so that the
// handling of every failure point can be checked, one after another.
//
// One per process (this library is shared), not thread-safe: the programs
// that use it are single-threaded.
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace dv {

class FileEnv {
 public:
  virtual ~FileEnv() = default;
  // Same contracts as the system calls of the same names (-1 and errno).
  virtual int open(const char* path, int flags, mode_t mode);
  virtual int close(int fd);
  virtual ssize_t write(int fd, const void* p, size_t n);
  virtual ssize_t writev(int fd, const struct iovec* iov, int n);
  virtual ssize_t pwrite(int fd, const void* p, size_t n, off_t off);
  virtual int fsync(int fd);
  virtual int fdatasync(int fd);
  virtual int ftruncate(int fd, off_t len);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int statfs(const char* path, struct statfs* out);
  // Seconds since 1970.
  virtual int64_t now();
};

// The real system.
FileEnv& system_file_env();
// The environment in use (the real system unless a test installed one).
FileEnv& file_env();
// Installs env (nullptr: the real system again); returns the one it replaces.
FileEnv* set_file_env(FileEnv* env);

// The calls a FaultyFileEnv counts and can fail.
enum FileOp : unsigned {
  kOpOpen = 1u << 0,
  kOpWrite = 1u << 1,  // write, writev, pwrite
  kOpSync = 1u << 2,   // fsync, fdatasync
  kOpTruncate = 1u << 3,
  kOpRename = 1u << 4,
  kOpUnlink = 1u << 5,
  kOpStatfs = 1u << 6,
  kOpAll = 0x7Fu,
};

// The real system, except that the fail_at-th counted call (1-based) fails
// with fail_errno without touching anything; 0 never fails. close and the
// clock are never failed; the clock can be pinned.
class FaultyFileEnv : public FileEnv {
 public:
  unsigned ops = kOpAll;  // which calls are counted
  uint64_t fail_at = 0;
  int fail_errno = EIO;
  bool sticky = false;  // every counted call after fail_at fails too
  uint64_t calls = 0;   // counted calls so far
  uint64_t failed = 0;  // calls that were failed
  int64_t clock = -1;   // the time now() gives (-1: the real clock)

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* p, size_t n) override;
  ssize_t writev(int fd, const struct iovec* iov, int n) override;
  ssize_t pwrite(int fd, const void* p, size_t n, off_t off) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t len) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int statfs(const char* path, struct statfs* out) override;
  int64_t now() override;

 protected:
  // Counts a call of kind op; true when it is to fail (errno is then set).
  bool hit(FileOp op);
};

// The real system (with FaultyFileEnv's failures), and a record of every
// call that changes the disc: creations, writes, truncations, syncs,
// renames, removals and folder flushes, in order. From the record it builds
// the state a power cut after any number of those events may leave:
//
//   - a file keeps what it held at its last sync, plus any prefix of the
//     writes and truncations that came after (the last one of them perhaps
//     torn: only a prefix of its bytes);
//   - a name keeps what it named at the last flush of its folder, plus any
//     prefix of the creations, renames and removals in that folder after it.
//
// Files that were there before a path was first opened count as on the disc
// with their contents of that moment. Writes are kept in memory: meant for
// tests that record a few megabytes.
class PowerLossFileEnv : public FaultyFileEnv {
 public:
  // false: fsync and fdatasync are recorded but not made (the record is the
  // same, the run faster).
  bool real_sync = false;

  // Events recorded so far; a cut point lies in 0..events().
  size_t events() const { return events_.size(); }
  // Writes into out (an existing empty folder) the files under root (a
  // folder; its sub-folders too) as a cut after the first `point` events may
  // leave them, the choices drawn from rng. 0, or -1 with errno.
  int build_cut_state(size_t point, const std::string& root, const std::string& out,
                      std::mt19937_64& rng) const;

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t write(int fd, const void* p, size_t n) override;
  ssize_t writev(int fd, const struct iovec* iov, int n) override;
  ssize_t pwrite(int fd, const void* p, size_t n, off_t off) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t len) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;

 private:
  enum class Ev { kCreate, kWrite, kTruncate, kSync, kFolderSync, kRename, kUnlink };
  struct Event {
    Ev kind;
    int node = -1;     // kCreate kWrite kTruncate kSync
    std::string name;  // kCreate kRename (to) kUnlink; kFolderSync: the folder
    std::string from;  // kRename
    int64_t off = 0;   // kWrite: file offset; kTruncate: length
    size_t bytes = 0;  // kWrite: where its bytes start in data_
    size_t len = 0;    // kWrite
  };
  struct Open {
    int node = -1;       // -1: a folder
    std::string folder;  // for a folder
    bool append = false;
  };
  std::vector<Event> events_;
  std::vector<uint8_t> data_;
  std::vector<std::vector<uint8_t>> initial_;  // per node: its contents when first seen
  std::map<std::string, int> names_;           // name -> node, now
  std::map<std::string, int> initial_names_;   // names there before they were first opened
  std::map<int, Open> open_;

  int node_for(const std::string& name, int flags, bool* created);
  void record_write(int fd, int64_t off, const void* p, size_t n);
  int sync_event(int fd);
};

// Installs an environment for the life of a scope.
class ScopedFileEnv {
 public:
  explicit ScopedFileEnv(FileEnv* env) : old_(set_file_env(env)) {}
  ~ScopedFileEnv() { set_file_env(old_); }
  ScopedFileEnv(const ScopedFileEnv&) = delete;
  ScopedFileEnv& operator=(const ScopedFileEnv&) = delete;

 private:
  FileEnv* old_;
};

}  // namespace dv
