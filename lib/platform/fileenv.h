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
