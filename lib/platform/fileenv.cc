#include "lib/platform/fileenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dv {

int FileEnv::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileEnv::close(int fd) { return ::close(fd); }
ssize_t FileEnv::write(int fd, const void* p, size_t n) { return ::write(fd, p, n); }
ssize_t FileEnv::writev(int fd, const struct iovec* iov, int n) { return ::writev(fd, iov, n); }
ssize_t FileEnv::pwrite(int fd, const void* p, size_t n, off_t off) {
  return ::pwrite(fd, p, n, off);
}
int FileEnv::fsync(int fd) { return ::fsync(fd); }
int FileEnv::fdatasync(int fd) { return ::fdatasync(fd); }
int FileEnv::ftruncate(int fd, off_t len) { return ::ftruncate(fd, len); }
int FileEnv::rename(const char* from, const char* to) { return std::rename(from, to); }
int FileEnv::unlink(const char* path) { return ::unlink(path); }
int FileEnv::statfs(const char* path, struct statfs* out) { return ::statfs(path, out); }
int64_t FileEnv::now() { return static_cast<int64_t>(std::time(nullptr)); }

namespace {

FileEnv g_system;
FileEnv* g_env = &g_system;

}  // namespace

FileEnv& system_file_env() { return g_system; }
FileEnv& file_env() { return *g_env; }

FileEnv* set_file_env(FileEnv* env) {
  FileEnv* old = g_env;
  g_env = env != nullptr ? env : &g_system;
  return old == &g_system ? nullptr : old;
}

bool FaultyFileEnv::hit(FileOp op) {
  if ((ops & op) == 0) return false;
  ++calls;
  if (fail_at == 0 || calls < fail_at || (calls > fail_at && !sticky)) return false;
  ++failed;
  errno = fail_errno;
  return true;
}

int FaultyFileEnv::open(const char* path, int flags, mode_t mode) {
  return hit(kOpOpen) ? -1 : FileEnv::open(path, flags, mode);
}
ssize_t FaultyFileEnv::write(int fd, const void* p, size_t n) {
  return hit(kOpWrite) ? -1 : FileEnv::write(fd, p, n);
}
ssize_t FaultyFileEnv::writev(int fd, const struct iovec* iov, int n) {
  return hit(kOpWrite) ? -1 : FileEnv::writev(fd, iov, n);
}
ssize_t FaultyFileEnv::pwrite(int fd, const void* p, size_t n, off_t off) {
  return hit(kOpWrite) ? -1 : FileEnv::pwrite(fd, p, n, off);
}
int FaultyFileEnv::fsync(int fd) { return hit(kOpSync) ? -1 : FileEnv::fsync(fd); }
int FaultyFileEnv::fdatasync(int fd) { return hit(kOpSync) ? -1 : FileEnv::fdatasync(fd); }
int FaultyFileEnv::ftruncate(int fd, off_t len) {
  return hit(kOpTruncate) ? -1 : FileEnv::ftruncate(fd, len);
}
int FaultyFileEnv::rename(const char* from, const char* to) {
  return hit(kOpRename) ? -1 : FileEnv::rename(from, to);
}
int FaultyFileEnv::unlink(const char* path) { return hit(kOpUnlink) ? -1 : FileEnv::unlink(path); }
int FaultyFileEnv::statfs(const char* path, struct statfs* out) {
  return hit(kOpStatfs) ? -1 : FileEnv::statfs(path, out);
}
int64_t FaultyFileEnv::now() { return clock >= 0 ? clock : FileEnv::now(); }

}  // namespace dv
