/*
 * Implements the owned descriptor and mapping, the loops that push a whole buffer through writes
 * or reads, and staged replacement of a file. Opens, writes, syncs, renames, unlinks and closes go
 * through file_env(), so an installed test environment sees each of them and can fail it; pread,
 * fstat, stat, fchmod and mmap go straight to the system. A StagedFile is driven as create, writes
 * through fd(), then publish (fsync, rename, folder flush). replace_file chains exactly that and
 * leaves the removal of the staged file to the destructor whenever a step before the rename fails.
 */
#include "lib/platform/fileio.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dv {

// Skipping the close when fd equals the held one keeps reset(fd_) from closing the very descriptor
// it goes on holding; the close goes through file_env() and its result is returned.
int UniqueFd::reset(int fd) {
  int r = 0;
  if (fd_ >= 0 && fd_ != fd) r = file_env().close(fd_);
  fd_ = fd;
  return r;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  // Without the self-move guard, reset() would unmap the region this object still names and then
  // copy back the cleared pointer.
  if (this != &o) {
    reset();
    p_ = o.p_;
    n_ = o.n_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

bool Mapping::map(int fd, size_t len, int prot, int flags, off_t off) {
  // Any old region is released first, so a failed map leaves the object empty rather than holding
  // the previous one.
  reset();
  if (len == 0) {
    errno = EINVAL;
    return false;
  }
  void* p = ::mmap(nullptr, len, prot, flags, fd, off);
  if (p == MAP_FAILED) return false;
  p_ = p;
  n_ = len;
  return true;
}

void Mapping::reset() {
  if (p_ != nullptr) ::munmap(p_, n_);
  p_ = nullptr;
  n_ = 0;
}

UniqueFd open_file(const std::string& path, int flags, mode_t mode) {
  return UniqueFd(file_env().open(path.c_str(), flags | O_CLOEXEC, mode));
}

int write_all(FileEnv& env, int fd, const void* p, size_t n) {
  const uint8_t* in = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = env.write(fd, in, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write that returns 0 would make the loop spin forever, so it is reported as EIO. With a
    // writer that takes 3 bytes per call, ten bytes go in as 3, 3, 3 and 1.
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    in += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int write_all(int fd, const void* p, size_t n) { return write_all(file_env(), fd, p, n); }

int write_all_v(int fd, struct iovec* iov, int n) {
  FileEnv& env = file_env();
  // A list of only empty pieces would make writev return 0, which the loop below treats as EIO;
  // skipping them first lets such a list succeed without a call.
  while (n > 0 && iov->iov_len == 0) {
    ++iov;
    --n;
  }
  while (n > 0) {
    ssize_t w = env.writev(fd, iov, n < IOV_MAX ? n : IOV_MAX);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    size_t left = static_cast<size_t>(w);
    // Because left >= 0 always holds, empty pieces met here are stepped over too, so trailing ones
    // never reach writev. Example: pieces of 5, 0 and 3 bytes with a count of 3 leave the first
    // piece at 2 bytes; a next count of 2 steps over it and the empty one.
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

// Reads use pread directly, not the environment, so a test never fails them. A count of 0 means
// the file ended first: for an 18-byte file, 5 bytes at 16 yield 2 and then 0, hence EIO.
int read_at(int fd, int64_t off, void* p, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::pread(fd, out, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {
      errno = EIO;
      return -1;
    }
    out += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return 0;
}

int write_at(int fd, int64_t off, const void* p, size_t n) {
  FileEnv& env = file_env();
  const uint8_t* in = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = env.pwrite(fd, in, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    in += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return 0;
}

bool read_whole(int fd, std::vector<uint8_t>* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // On a 32-bit board a file of 4 GiB or more does not fit a buffer: the
  // size would wrap and a short read pass for the whole file.
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > SIZE_MAX) {
    errno = EFBIG;
    return false;
  }
  // If the file changes size after fstat, only the first st_size bytes are read, or EIO comes back
  // when it shrank.
  out->resize(static_cast<size_t>(st.st_size));
  return out->empty() || read_at(fd, 0, out->data(), out->size()) == 0;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Without this case "/a" would give an empty folder; it gives "/", and "/etc/a.ini" gives
  // "/etc".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int sync_folder(const std::string& folder) {
  FileEnv& env = file_env();
  UniqueFd fd(env.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  return env.fsync(fd.get());
}

StagedFile::~StagedFile() {
  // staged_ is empty when create never ran or its open failed; the descriptor is closed before the
  // name is unlinked.
  if (!staged_.empty() && !renamed_) {
    fd_.reset();
    file_env().unlink(staged_.c_str());
  }
}

int StagedFile::create(const std::string& staged_name, const std::string& final_name,
                       const ReplaceOptions& opt) {
  staged_ = staged_name;
  final_ = final_name;
  renamed_ = false;
  fd_ = open_file(staged_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, opt.mode);
  if (!fd_.valid()) {
    staged_.clear();  // not ours to remove
    return -1;
  }
  struct stat st;
  // fchmod is not subject to the umask, so the target's permission bits are copied as they are; a
  // missing or non-regular target leaves opt.mode as open applied it.
  if (opt.keep_mode && ::stat(final_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd_.get(), st.st_mode & 07777);
  }
  return 0;
}

int StagedFile::sync() { return file_env().fsync(fd_.get()); }

int StagedFile::rename() {
  if (file_env().rename(staged_.c_str(), final_.c_str()) != 0) return -1;
  // renamed_ is set only after a successful rename, so the destructor still removes the staged
  // file otherwise.
  renamed_ = true;
  return 0;
}

int StagedFile::publish() {
  // The fsync comes before the rename so the target never names bytes not yet on disc; the folder
  // flush after it makes the new name survive a power cut, and a failing flush still leaves
  // renamed_ set.
  if (sync() != 0 || rename() != 0) return -1;
  return sync_folder(folder_of(final_));
}

int replace_file(const std::string& path, const std::string& staged_name, const void* text,
                 size_t len, const ReplaceOptions& opt) {
  StagedFile f;
  // On any failure here f's destructor removes the staged file, so the folder holds only what it
  // held before.
  if (f.create(staged_name, path, opt) != 0 || write_all(f.fd(), text, len) != 0) return -1;
  return f.publish();
}

}  // namespace dv
