// File helpers: an owned descriptor, an owned mapping, the loops that write
// or read a whole buffer (going on after EINTR and short counts), and the
// atomic replacement of a file. Writes, syncs, renames and unlinks go
// through the process's FileEnv (fileenv.h) unless an environment is given.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/fileenv.h"

namespace dv {

// Owns one descriptor; closes it when reset or destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes fd. The result of the
  // close: 0, or -1 when it reported an error.
  int reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Owns one mmap'ed region; unmaps it when reset or destroyed.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { reset(); }
  Mapping(Mapping&& o) noexcept : p_(o.p_), n_(o.n_) {
    o.p_ = nullptr;
    o.n_ = 0;
  }
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Maps len bytes of fd from off; false (errno set) on failure.
  bool map(int fd, size_t len, int prot, int flags, off_t off = 0);
  void reset();
  uint8_t* data() const { return static_cast<uint8_t*>(p_); }
  size_t size() const { return n_; }
  bool valid() const { return p_ != nullptr; }

 private:
  void* p_ = nullptr;
  size_t n_ = 0;
};

// Opens through the environment; the descriptor is owned.
UniqueFd open_file(const std::string& path, int flags, mode_t mode = 0644);

// The whole buffer, after EINTR and short writes. 0, or -1 with errno (a
// write that makes no progress is EIO).
int write_all(FileEnv& env, int fd, const void* p, size_t n);
int write_all(int fd, const void* p, size_t n);
// The same for a gather list; iov is used up (bases and lengths change).
int write_all_v(int fd, struct iovec* iov, int n);
// n bytes at off. 0, or -1 with errno (EIO: the file ends before them).
int read_at(int fd, int64_t off, void* p, size_t n);
int write_at(int fd, int64_t off, const void* p, size_t n);
// The whole file from its start. false with errno on failure.
bool read_whole(int fd, std::vector<uint8_t>* out);

// Flushes a folder, so that the names created, renamed or removed in it
// survive a power cut. 0 or -1.
int sync_folder(const std::string& folder);
// The folder of a path ("." for a bare name).
std::string folder_of(const std::string& path);

// Replacing a file whole, or putting a new one in place. The new text is
// staged beside the target (in the same folder, so that the rename never
// crosses a file system), written and fsync'ed, then renamed over the
// target, and the folder flushed. At every moment the target names the old
// text or the new one, whole, also after a power cut; a new name counts
// only once its folder is flushed.
struct ReplaceOptions {
  mode_t mode = 0666;      // of a new file, before the umask
  bool keep_mode = false;  // take the permissions of the target when it exists
};

// A file staged under a temporary name for its final one. The staged file
// is removed when the object goes before rename() succeeded.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates (truncates) staged_name, never through a symbolic link. 0 or -1.
  int create(const std::string& staged_name, const std::string& final_name,
             const ReplaceOptions& opt = ReplaceOptions());
  UniqueFd& file() { return fd_; }
  int fd() const { return fd_.get(); }
  const std::string& staged_name() const { return staged_; }
  // fsync. 0 or -1.
  int sync();
  // Renames the staged file to its final name. 0 or -1 (the staged file is
  // then still there, removed with the object).
  int rename();
  // sync, rename, folder flush. 0, or -1 with errno; put_in_place() tells
  // whether the file already has its final name (only the folder flush
  // failed).
  int publish();
  bool put_in_place() const { return renamed_; }

 private:
  UniqueFd fd_;
  std::string staged_, final_;
  bool renamed_ = false;
};

// Replaces path with len bytes of text, staged under staged_name. 0, or -1
// with errno: before the rename the target is as it was; after it (only the
// folder flush can fail there) the target already holds the new text.
int replace_file(const std::string& path, const std::string& staged_name, const void* text,
                 size_t len, const ReplaceOptions& opt = ReplaceOptions());

}  // namespace dv
