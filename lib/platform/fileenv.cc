/*
 * FileEnv forwards each file call to the system, and file_env() returns the env in use, which
 * set_file_env swaps. FaultyFileEnv counts the calls of chosen kinds and fails one of them, or
 * every one from it on. PowerLossFileEnv passes calls on but records creates, writes, truncations,
 * syncs, renames and unlinks as events, capturing a file's contents the first time it touches the
 * file. build_cut_state replays a prefix of those events into a folder tree as the disc could hold
 * it after a power cut: synced changes stay, and after each file's and folder's last sync only a
 * random prefix stays, with a possibly torn write.
 */
#include "lib/platform/fileenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// One process-wide env, read by every thread through file_env().
FileEnv g_system;
FileEnv* g_env = &g_system;

}  // namespace

FileEnv& system_file_env() { return g_system; }
FileEnv& file_env() { return *g_env; }

// A null env restores the system one. The old env is returned, with null for the system one, so
// passing the result back undoes the swap.
FileEnv* set_file_env(FileEnv* env) {
  FileEnv* old = g_env;
  g_env = env != nullptr ? env : &g_system;
  return old == &g_system ? nullptr : old;
}

// Only calls whose kind is in the ops mask count. With fail_at 3 and sticky false, calls 1 and 2
// pass, call 3 fails with fail_errno and call 4 passes again. With sticky set, every call from 3
// on fails. fail_at 0 fails nothing.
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
// A negative clock means the real time is used.
int64_t FaultyFileEnv::now() { return clock >= 0 ? clock : FileEnv::now(); }

}  // namespace dv

// ---------------------------------------------------------------------------
// PowerLossFileEnv

namespace dv {
namespace {

// One spelling per path: no doubled slashes, no slash at the end.
std::string normal(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// "/x" gives "/", and a name without '/' gives ".".
std::string parent(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// The contents of a regular file; false when there is none.
bool read_regular(const std::string& path, std::vector<uint8_t>* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  uint8_t buf[65536];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) out->insert(out->end(), buf, buf + r);
  ::close(fd);
  return r == 0;
}

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes each prefix that ends before a '/', then the whole path: "/a/b" makes "/a", then "/a/b".
// Folders that already exist are accepted.
int make_folders(const std::string& path) {
  for (size_t p = 1; p <= path.size(); ++p) {
    if (p < path.size() && path[p] != '/') continue;
    std::string f = path.substr(0, p);
    if (::mkdir(f.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

}  // namespace

// A node is an index into initial_ that follows a file across renames. On first sight of a name,
// its current contents become the node's starting state. A name that existed then also goes into
// initial_names_, so the replay starts with it in its folder. Returns -1 for a file that is
// missing and not being created.
int PowerLossFileEnv::node_for(const std::string& name, int flags, bool* created) {
  *created = false;
  auto it = names_.find(name);
  if (it != names_.end()) return it->second;
  std::vector<uint8_t> before;
  bool existed = read_regular(name, &before);
  if (!existed && (flags & O_CREAT) == 0) return -1;
  int node = static_cast<int>(initial_.size());
  initial_.push_back(existed ? std::move(before) : std::vector<uint8_t>());
  names_[name] = node;
  if (existed) {
    initial_names_[name] = node;
  } else {
    *created = true;
  }
  return node;
}

int PowerLossFileEnv::open(const char* path, int flags, mode_t mode) {
  std::string name = normal(path);
  // A folder opened to be synced gets node -1 and its name, so its fsync becomes a folder sync
  // event.
  if ((flags & O_DIRECTORY) != 0 || is_folder(name)) {
    int fd = FaultyFileEnv::open(path, flags, mode);
    if (fd >= 0) open_[fd] = Open{-1, name, false};
    return fd;
  }
  bool known = names_.count(name) != 0;
  // What was there is read before the call (O_TRUNC would take it).
  bool created = false;
  int node = node_for(name, flags, &created);
  int fd = FaultyFileEnv::open(path, flags, mode);
  // The open failed: a name first seen in this call is forgotten again. Its initial_ slot stays as
  // an unused node.
  if (fd < 0) {
    if (!known && node >= 0) {
      names_.erase(name);
      initial_names_.erase(name);
    }
    return fd;
  }
  // The file did not exist before the call yet the open succeeded, so it is registered as created
  // now.
  if (node < 0) node = node_for(name, flags | O_CREAT, &created);
  if (created) events_.push_back(Event{Ev::kCreate, node, name});
  // O_TRUNC on an existing file is a truncation to 0, which stays pending until a sync like any
  // write.
  if ((flags & O_TRUNC) != 0 && !created) {
    Event e{Ev::kTruncate, node};
    e.off = 0;
    events_.push_back(e);
  }
  open_[fd] = Open{node, "", (flags & O_APPEND) != 0};
  return fd;
}

int PowerLossFileEnv::close(int fd) {
  open_.erase(fd);
  return FaultyFileEnv::close(fd);
}

// The bytes are appended to data_, and the event keeps their offset there. Untracked descriptors,
// folders and empty writes record nothing.
void PowerLossFileEnv::record_write(int fd, int64_t off, const void* p, size_t n) {
  auto it = open_.find(fd);
  if (it == open_.end() || it->second.node < 0 || n == 0) return;
  Event e{Ev::kWrite, it->second.node};
  e.off = off;
  e.bytes = data_.size();
  e.len = n;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  data_.insert(data_.end(), b, b + n);
  events_.push_back(std::move(e));
}

namespace {
// Read before the write. An O_APPEND write lands at the current file size, any other write at the
// file position.
int64_t write_offset(int fd, bool append) {
  if (append) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  return static_cast<int64_t>(::lseek(fd, 0, SEEK_CUR));
}
}  // namespace

ssize_t PowerLossFileEnv::write(int fd, const void* p, size_t n) {
  auto it = open_.find(fd);
  int64_t off = write_offset(fd, it != open_.end() && it->second.append);
  ssize_t r = FaultyFileEnv::write(fd, p, n);
  if (r > 0) record_write(fd, off, p, static_cast<size_t>(r));
  return r;
}

ssize_t PowerLossFileEnv::writev(int fd, const struct iovec* iov, int n) {
  auto it = open_.find(fd);
  int64_t off = write_offset(fd, it != open_.end() && it->second.append);
  ssize_t r = FaultyFileEnv::writev(fd, iov, n);
  if (r <= 0) return r;
  std::vector<uint8_t> bytes;
  size_t left = static_cast<size_t>(r);
  // Only the r bytes actually written are recorded, taken from the vectors in order: lengths 4 and
  // 10 with r = 7 take 4 and then 3.
  for (int i = 0; i < n && left > 0; ++i) {
    size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
    const uint8_t* b = static_cast<const uint8_t*>(iov[i].iov_base);
    bytes.insert(bytes.end(), b, b + take);
    left -= take;
  }
  record_write(fd, off, bytes.data(), bytes.size());
  return r;
}

ssize_t PowerLossFileEnv::pwrite(int fd, const void* p, size_t n, off_t off) {
  ssize_t r = FaultyFileEnv::pwrite(fd, p, n, off);
  if (r > 0) record_write(fd, static_cast<int64_t>(off), p, static_cast<size_t>(r));
  return r;
}

int PowerLossFileEnv::ftruncate(int fd, off_t len) {
  int r = FaultyFileEnv::ftruncate(fd, len);
  auto it = open_.find(fd);
  if (r == 0 && it != open_.end() && it->second.node >= 0) {
    Event e{Ev::kTruncate, it->second.node};
    e.off = static_cast<int64_t>(len);
    events_.push_back(e);
  }
  return r;
}

int PowerLossFileEnv::sync_event(int fd) {
  auto it = open_.find(fd);
  if (it == open_.end()) return 0;
  if (it->second.node < 0) {
    events_.push_back(Event{Ev::kFolderSync, -1, it->second.folder});
  } else {
    events_.push_back(Event{Ev::kSync, it->second.node});
  }
  return 0;
}

int PowerLossFileEnv::fsync(int fd) {
  // Without real_sync the disc is not synced, but fault injection can still fail the call. Each
  // successful sync is recorded.
  int r = real_sync ? FaultyFileEnv::fsync(fd) : (hit(kOpSync) ? -1 : 0);
  if (r == 0) sync_event(fd);
  return r;
}

int PowerLossFileEnv::fdatasync(int fd) {
  int r = real_sync ? FaultyFileEnv::fdatasync(fd) : (hit(kOpSync) ? -1 : 0);
  if (r == 0) sync_event(fd);
  return r;
}

int PowerLossFileEnv::rename(const char* from, const char* to) {
  std::string a = normal(from), b = normal(to);
  bool created = false;
  // Flags 0 register a source never opened with its current contents. A missing source gives -1,
  // and such a rename is not recorded.
  int node = node_for(a, 0, &created);  // a file never opened here: as it was
  // The target's earlier contents are captured, so a cut before the rename brings them back.
  node_for(b, 0, &created);             // the one it replaces, likewise
  int r = FaultyFileEnv::rename(from, to);
  if (r != 0 || node < 0) return r;
  names_.erase(a);
  names_[b] = node;
  Event e{Ev::kRename, node, b};
  e.from = a;
  events_.push_back(std::move(e));
  return r;
}

int PowerLossFileEnv::unlink(const char* path) {
  std::string name = normal(path);
  bool created = false;
  int node = node_for(name, 0, &created);
  int r = FaultyFileEnv::unlink(path);
  if (r != 0 || node < 0) return r;
  names_.erase(name);
  events_.push_back(Event{Ev::kUnlink, node, name});
  return r;
}

// Replays the first point events. A file's writes and truncations become durable at a sync of that
// file, and name changes at a sync of their folder. For every file and folder a random prefix of
// what is still pending is then kept. The files named in folders at or below root_path are written
// under out. Returns 0, or -1 with errno from a failing file call.
int PowerLossFileEnv::build_cut_state(size_t point, const std::string& root_path,
                                      const std::string& out, std::mt19937_64& rng) const {
  if (point > events_.size()) point = events_.size();
  struct FileState {
    std::vector<uint8_t> disc;
    std::vector<size_t> pending;  // writes and truncations since the last sync
  };
  struct FolderState {
    std::map<std::string, int> disc;
    std::vector<size_t> pending;  // name changes since the last flush
  };
  // A truncation resizes to off. A write past the end first extends the file with zero bytes.
  auto apply = [this](const Event& e, std::vector<uint8_t>* f, size_t len) {
    if (e.kind == Ev::kTruncate) {
      f->resize(static_cast<size_t>(e.off));
      return;
    }
    size_t off = static_cast<size_t>(e.off);
    if (f->size() < off + len) f->resize(off + len);
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(e.bytes),
              data_.begin() + static_cast<std::ptrdiff_t>(e.bytes + len),
              f->begin() + static_cast<std::ptrdiff_t>(off));
  };
  // Applies one name change to a single folder's map. A rename between folders changes only the
  // side that belongs to this folder.
  auto rename_in = [](const Event& e, const std::string& folder, std::map<std::string, int>* m) {
    switch (e.kind) {
      case Ev::kCreate:
        (*m)[e.name] = e.node;
        break;
      case Ev::kUnlink:
        m->erase(e.name);
        break;
      case Ev::kRename:
        if (parent(e.from) == folder) m->erase(e.from);
        if (parent(e.name) == folder) (*m)[e.name] = e.node;
        break;
      default:
        break;
    }
  };

  std::vector<FileState> files(initial_.size());
  for (size_t i = 0; i < files.size(); ++i) files[i].disc = initial_[i];
  std::map<std::string, FolderState> folders;
  for (const auto& [name, node] : initial_names_) folders[parent(name)].disc[name] = node;
  for (size_t i = 0; i < point; ++i) {
    const Event& e = events_[i];
    switch (e.kind) {
      case Ev::kWrite:
      case Ev::kTruncate:
        files[static_cast<size_t>(e.node)].pending.push_back(i);
        break;
      case Ev::kSync: {
        FileState& f = files[static_cast<size_t>(e.node)];
        for (size_t k : f.pending) apply(events_[k], &f.disc, events_[k].len);
        f.pending.clear();
        break;
      }
      case Ev::kFolderSync: {
        FolderState& d = folders[e.name];
        for (size_t k : d.pending) rename_in(events_[k], e.name, &d.disc);
        d.pending.clear();
        break;
      }
      case Ev::kCreate:
      case Ev::kUnlink:
        folders[parent(e.name)].pending.push_back(i);
        break;
      case Ev::kRename:
        folders[parent(e.name)].pending.push_back(i);
        // A rename between folders is pending in both folders, and each side takes effect only
        // when its own folder is synced.
        if (parent(e.from) != parent(e.name)) folders[parent(e.from)].pending.push_back(i);
        break;
    }
  }

  // The cut: a prefix of what came after the last sync, per file and per
  // folder.
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % (n + 1)); };
  for (FileState& f : files) {
    size_t keep = pick(f.pending.size());
    for (size_t k = 0; k < keep; ++k)
      apply(events_[f.pending[k]], &f.disc, events_[f.pending[k]].len);
    // Half the time the first event not kept lands torn: rng() % len bytes, 0 to len-1, never the
    // whole write. len is at least 1, because empty writes are not recorded.
    if (keep < f.pending.size() && rng() % 2 == 0) {
      const Event& torn = events_[f.pending[keep]];
      if (torn.kind == Ev::kWrite) apply(torn, &f.disc, static_cast<size_t>(rng() % torn.len));
    }
  }
  std::string root = normal(root_path);
  for (auto& [folder, d] : folders) {
    size_t keep = pick(d.pending.size());
    for (size_t k = 0; k < keep; ++k) rename_in(events_[d.pending[k]], folder, &d.disc);
    // The root + "/" prefix means root "/r" takes "/r" and "/r/sub" but not "/rx".
    if (folder != root && folder.compare(0, root.size() + 1, root + "/") != 0) continue;
    for (const auto& [name, node] : d.disc) {
      // The root prefix of the name is replaced by out: with root "/r" and out "/o", "/r/a.dsc"
      // becomes "/o/a.dsc".
      std::string path = normal(out) + name.substr(root.size());
      if (make_folders(parent(path)) != 0) return -1;
      const std::vector<uint8_t>& bytes = files[static_cast<size_t>(node)].disc;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return -1;
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) {
          ::close(fd);
          // A write that returns 0 sets errno to EIO, so the caller still gets a reason.
          if (w == 0) errno = EIO;
          return -1;
        }
        done += static_cast<size_t>(w);
      }
      if (::close(fd) != 0) return -1;
    }
  }
  return 0;
}

}  // namespace dv
