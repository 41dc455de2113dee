/*
 * Keeps recording discs in shape through logical paths resolved by dv::sys_path for each system
 * call, while messages name the logical paths. Recording files are listed and grouped by set. The
 * oldest removable set is chosen, but it is left alone when a process has one of its files open
 * for writing, which is found by scanning /proc descriptor links and fdinfo flags. A move copies
 * and checks each file, makes room by deleting destination groups, syncs the folder and rechecks
 * sizes before deleting the sources. Other passes delete groups by last index time and trim the
 * mail queue and lost+found.
 */
#include "diskkeeper/dk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diskkeeper/dk_groups.h"
#include "lib/archive/archive_format.h"
#include "lib/archive/last_record.h"
#include "lib/platform/fileenv.h"
#include "lib/platform/fileio.h"
#include "lib/platform/sysroot.h"
#include "lib/platform/time_word.h"

namespace dk {
namespace {

// The length checked is that of the joined logical path, before the system root is put in front.
constexpr size_t kPathMax = 255;  // joined paths this long or longer are skipped
// copy_file reads and writes the source in pieces of this many bytes (64 KiB).
constexpr size_t kCopyPiece = 64 * 1024;

// Plain concatenation: dir must end in '/' to name a file inside it, since "a/" and "b" give "a/b"
// but "a" and "b" give "ab".
std::string join(const std::string& dir, const std::string& name) { return dir + name; }

// The data file goes first: readers and the recorder's numbering count a set
// by its data file, so a group cut short by a failed delete is no longer a
// set, only leftovers that the next pass takes.
std::vector<std::string> data_first(std::vector<std::string> files) {
  // A name counts as the data file when it is longer than 9 characters and everything from index 9
  // on is "qvs3"; being stable, both halves keep their listing order.
  std::stable_partition(files.begin(), files.end(),
                        [](const std::string& n) { return n.size() > 9 && n.substr(9) == "qvs3"; });
  return files;
}

bool remove_file(const std::string& logical) {
  std::string real = dv::sys_path(logical);
  // ENOENT counts as success, so a file that is already gone does not stop the rest of its group.
  if (dv::file_env().unlink(real.c_str()) == 0 || errno == ENOENT) return true;
  say("Can't delete file %s: %s", logical.c_str(), std::strerror(errno));
  return false;
}

// Deletes the files of one group, data file first; "Deleting file %s" with
// the given suffix for each. False when one could not be deleted.
bool delete_group_files(const std::string& dir, const std::vector<std::string>& files,
                        const char* suffix) {
  for (const auto& name : data_first(files)) {
    std::string path = join(dir, name);
    // An overlong path is skipped without counting as a failure, so the group can report success
    // with that file still on disc.
    if (path.size() >= kPathMax) continue;
    say("Deleting file %s%s", path.c_str(), suffix);
    // Stops at the first failure; the files not yet reached stay where they are.
    if (!remove_file(path)) return false;
  }
  return true;
}

bool list_groups(const std::string& dir, Groups* g) {
  std::vector<std::string> names;
  if (!list_folder(dv::sys_path(dir), &names)) return false;
  *g = group_names(names);
  return true;
}

std::optional<uint32_t> pick_oldest(const std::string& dir, const Groups& g,
                                    std::optional<uint32_t> keep) {
  // When the oldest removable set equals keep, nothing is returned rather than the next oldest, so
  // the room-making loop in move_first_group stops there.
  auto set = oldest_removable(g);
  if (!set || (keep && *keep == *set)) return std::nullopt;
  // A set open for writing blocks the whole call; the next oldest set is not tried.
  if (set_being_written(dir, *set)) {
    say("Set %.8x is open for writing, left alone", *set);
    return std::nullopt;
  }
  return set;
}

// Copies one file; every write, the sync, the close and the size are
// checked. The copy is removed again when anything fails.
bool copy_file(const std::string& src, const std::string& dst) {
  std::string rsrc = dv::sys_path(src), rdst = dv::sys_path(dst);
  // The size taken here at open is the reference for both checks after the copy.
  dv::UniqueFd in(::open(rsrc.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!in.valid() || ::fstat(in.get(), &st) != 0) {
    say("Can't open source file %s", src.c_str());
    return false;
  }
  dv::FileEnv& env = dv::file_env();
  // Any stale destination is removed first; only a failure other than absence aborts before the
  // new file is created.
  if (env.unlink(rdst.c_str()) != 0 && errno != ENOENT) {
    say("Can't open destination file %s", dst.c_str());
    return false;
  }
  int out = env.open(rdst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    say("Can't open destination file %s", dst.c_str());
    return false;
  }
  std::vector<uint8_t> buf(kCopyPiece);
  int64_t copied = 0;
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say("Error during reading file %s", src.c_str());
      ok = false;
    } else if (n == 0) {
      break;
    } else if (dv::write_all(env, out, buf.data(), static_cast<size_t>(n)) != 0) {
      say("Error during writing file %s: %s", dst.c_str(), std::strerror(errno));
      ok = false;
    } else {
      copied += n;
    }
  }
  // A source that grew or shrank during the copy makes the byte count differ from the size at
  // open, and that counts as failure.
  if (ok && copied != static_cast<int64_t>(st.st_size)) {
    say("File %s changed while it was copied", src.c_str());
    ok = false;
  }
  if (ok && env.fsync(out) != 0) {
    say("Error during writing file %s: %s", dst.c_str(), std::strerror(errno));
    ok = false;
  }
  // Close runs even after an earlier failure so the descriptor is released; its error is reported
  // only when nothing failed before.
  if (env.close(out) != 0 && ok) {
    say("Error during writing file %s: %s", dst.c_str(), std::strerror(errno));
    ok = false;
  }
  struct stat dst_st;
  // The size is checked again as the file system reports it after the close.
  if (ok && (::stat(rdst.c_str(), &dst_st) != 0 || dst_st.st_size != st.st_size)) {
    say("Error during writing file %s: size differs", dst.c_str());
    ok = false;
  }
  // Any failure removes the partial copy; the result of that unlink is ignored.
  if (!ok) env.unlink(rdst.c_str());
  return ok;
}

// Errors are ignored: this only tidies up after a move that already failed.
void remove_copies(const std::vector<std::string>& copies) {
  for (const auto& c : copies) dv::file_env().unlink(dv::sys_path(c).c_str());
}

int64_t file_size(const std::string& logical) {
  struct stat st;
  if (::stat(dv::sys_path(logical).c_str(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

// vsnprintf may write at most 1022 characters plus a NUL, so the cap of 1022 leaves index 1022 for
// the newline; a 5-character message gives 6 bytes, while a 2000-character one is cut to 1022
// characters plus the newline, 1023 bytes.
void say(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
  line[len++] = '\n';
  std::fwrite(line, 1, len, stderr);
  std::fflush(stderr);
}

int64_t available_space(const std::string& mount) {
  struct statfs fs;
  if (dv::file_env().statfs(dv::sys_path(mount).c_str(), &fs) != 0) {
    say("Error getting free space of %s", mount.c_str());
    return -1;
  }
  // f_bavail counts the blocks open to unprivileged users, and both factors are widened before
  // multiplying.
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
}

int64_t total_space(const std::string& mount) {
  struct statfs fs;
  if (dv::file_env().statfs(dv::sys_path(mount).c_str(), &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_bsize);
}

bool set_being_written(const std::string& dir, uint32_t set) {
  char real[PATH_MAX];
  // The folder is resolved through realpath so it compares with the absolute targets of /proc
  // descriptor links; a trailing '/' keeps "…/a" from matching "…/ab".
  if (::realpath(dv::sys_path(dir).c_str(), real) == nullptr) return false;
  std::string prefix = real;
  if (prefix.back() != '/') prefix += '/';
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    struct dirent* p = ::readdir(proc);
    if (p == nullptr) break;
    // Only numeric /proc entries are processes.
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    // Processes whose descriptor folder cannot be opened are passed over, so their open files do
    // not count.
    if (d == nullptr) continue;
    while (struct dirent* f = ::readdir(d)) {
      if (f->d_name[0] == '.') continue;
      char target[PATH_MAX];
      // readlink adds no NUL, so the returned length builds the string.
      ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, static_cast<size_t>(n));
      if (t.compare(0, prefix.size(), prefix) != 0) continue;
      std::string name = t.substr(prefix.size());
      auto s = recording_set(name);
      if (!s || *s != set) continue;
      std::string info = std::string("/proc/") + p->d_name + "/fdinfo/" + f->d_name;
      FILE* fi = std::fopen(info.c_str(), "re");
      if (fi == nullptr) continue;
      char line[128];
      unsigned flags = 0;
      // The fdinfo flags are octal; when no "flags:" line is found, flags stays 0, which equals
      // O_RDONLY, so the descriptor counts as read-only.
      while (std::fgets(line, sizeof line, fi) != nullptr)
        if (std::sscanf(line, "flags: %o", &flags) == 1) break;
      std::fclose(fi);
      // Write-only and read-write descriptors both mark the set as being written.
      if ((flags & O_ACCMODE) != O_RDONLY) {
        found = true;
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
  return found;
}

int delete_first_group(const std::string& dir, std::optional<uint32_t> keep) {
  Groups g;
  if (!list_groups(dir, &g)) return -1;
  auto set = pick_oldest(dir, g, keep);
  if (!set) return -1;
  // -1 covers both "no group to delete" and "a delete failed"; callers cannot tell them apart.
  return delete_group_files(dir, g[*set], "") ? 0 : -1;
}

int move_first_group(const std::string& dir, const std::string& dest_dir,
                     const std::string& dest_mount, const volatile sig_atomic_t* stop) {
  Groups g;
  if (!list_groups(dir, &g)) return -1;
  auto set = pick_oldest(dir, g, std::nullopt);
  if (!set) return -1;
  const std::vector<std::string>& files = g[*set];
  ::mkdir(dv::sys_path(dest_dir).c_str(), 0755);

  std::vector<std::string> copies;
  // Copies are appended in file order and any failure returns, so after the loop copies[i] matches
  // files[i].
  for (const auto& name : files) {
    std::string src = join(dir, name), dst = join(dest_dir, name);
    if (src.size() >= kPathMax || dst.size() >= kPathMax) {
      say("Error in generating filepath");
      remove_copies(copies);
      return -1;
    }
    say("Moving file %s to %s", src.c_str(), dest_dir.c_str());
    // The file's size is taken once; the loop below requires strictly more free space than this.
    int64_t need = file_size(src);
    if (need < 0) {
      say("Can't open source file %s", src.c_str());
      say("File wasn't moved because of an error");
      remove_copies(copies);
      return -1;
    }
    // Room on the destination; the group being moved is never what goes.
    for (;;) {
      // The stop flag is checked on every round of deletions, so a signal ends the move with the
      // copies removed and the sources kept.
      if (stop != nullptr && *stop) {
        remove_copies(copies);
        return -1;
      }
      int64_t avail = available_space(dest_mount);
      if (avail < 0) {
        say("Error getting available space!");
        remove_copies(copies);
        return -1;
      }
      if (avail > need) break;
      say("Deleting the oldest files from usb to clean some space");
      // keep is this set, so a destination group with the same set number is never deleted to make
      // room for it.
      if (delete_first_group(dest_dir, *set) == 0) {
        say("Files deleted.");
        continue;
      }
      say("Can't copy file %s. Deleting this file from disc", src.c_str());
      remove_copies(copies);
      // Copies already made are removed, then the source group is deleted without being moved, and
      // 0 is returned.
      return delete_group_files(dir, files, "") ? 0 : -1;
    }
    if (!copy_file(src, dst)) {
      say("File wasn't moved because of an error");
      remove_copies(copies);
      return -1;
    }
    copies.push_back(dst);
  }
  // The copies count only once their names are on the disc, and only while
  // the disc is still there (a disc pulled out since leaves its mount point
  // without them).
  bool whole = dv::sync_folder(dv::sys_path(dest_dir)) == 0;
  // The sizes are compared again after the folder sync; one unequal pair aborts the move.
  for (size_t i = 0; whole && i < files.size(); ++i)
    whole = file_size(copies[i]) == file_size(join(dir, files[i]));
  if (!whole) {
    say("File wasn't moved because of an error");
    remove_copies(copies);
    return -1;
  }
  return delete_group_files(dir, files, "") ? 0 : -1;
}

// The index time word becomes a time through dv::time_from_word; limit in the passes below is
// compared with that value.
int64_t look_last_record(const std::string& index_path) {
  dv::UniqueFd fd(::open(dv::sys_path(index_path).c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t raw[dv::ARC_INDEX_RECORD_SIZE];
  dv::ArcIndexRecord r;
  if (!fd.valid() || !dv::arc_read_last_record(fd.get(), raw) ||
      dv::arc_decode_index_record(raw, sizeof raw, &r) != dv::ArcStatus::kOk)
    return -1;
  return dv::time_from_word(r.time);
}

void delete_outdated_files(const std::string& dir, int64_t limit) {
  Groups g;
  if (!list_groups(dir, &g)) return;
  // Age alone decides, the newest set included: with recording stopped it
  // ages like any other. Only the set the recorder still writes is spared.
  for (const auto& [set, files] : g) {
    auto index = std::find_if(files.begin(), files.end(),
                              [](const std::string& n) { return is_index_name(n); });
    // A group without an index file, or whose index path is too long, is never deleted by age.
    if (index == files.end() || join(dir, *index).size() >= kPathMax) continue;
    int64_t last = look_last_record(join(dir, *index));
    // A set whose last time equals limit is kept; one that cannot be read is skipped.
    if (last < 0 || last >= limit) continue;
    if (set_being_written(dir, set)) continue;
    say("Deleting the outdated files");
    // The first failed deletion ends the pass; later groups wait for the next call.
    if (!delete_group_files(dir, files, " (max storage limit)")) return;
    say("Files deleted");
  }
}

namespace {

struct Entry {
  std::string path;  // logical
  struct stat st;
};

// The files of a folder that are not folders themselves, with their status.
std::vector<Entry> folder_files(const std::string& dir) {
  std::vector<Entry> out;
  std::vector<std::string> names;
  if (!list_folder(dv::sys_path(dir), &names)) return out;
  for (const auto& n : names) {
    Entry e{join(dir, n), {}};
    if (e.path.size() >= kPathMax) continue;
    // lstat judges a symbolic link by itself, so a link to a folder counts as a file and can be
    // deleted.
    if (::lstat(dv::sys_path(e.path).c_str(), &e.st) != 0) {
      say("stat of file %s error: %s", e.path.c_str(), std::strerror(errno));
      continue;
    }
    if (S_ISDIR(e.st.st_mode)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void delete_old_mail(const std::string& dir, int32_t keep) {
  std::vector<Entry> files = folder_files(dir);
  // A negative keep counts as 0, which deletes every file.
  size_t k = keep < 0 ? 0 : static_cast<size_t>(keep);
  // Besides the early exit, this keeps files.size() - k from wrapping around.
  if (files.size() <= k) return;
  // The entries are taken in the order list_folder gives them: with 10 files and keep 3, indices 0
  // to 6 are deleted.
  for (size_t i = 0; i < files.size() - k; ++i) {
    std::string real = dv::sys_path(files[i].path);
    // A failed delete is logged and the loop goes on.
    if (dv::file_env().unlink(real.c_str()) == 0)
      say("Deleting mail file %s ok", files[i].path.c_str());
    else
      say("Can't delete file %s: %s", files[i].path.c_str(), std::strerror(errno));
  }
}

void delete_old_lost_found(const std::string& dir, int64_t limit) {
  std::vector<Entry> files = folder_files(dir);
  // The newest-first sort only sets the order in which files are deleted and logged; every file
  // older than limit goes regardless.
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.st.st_ctim.tv_sec > b.st.st_ctim.tv_sec;
  });
  for (const auto& e : files) {
    // A file whose status-change second equals limit is kept.
    if (static_cast<int64_t>(e.st.st_ctim.tv_sec) >= limit) continue;
    std::string real = dv::sys_path(e.path);
    if (dv::file_env().unlink(real.c_str()) == 0)
      say("Deleting lost+found file %s ok", e.path.c_str());
    else
      say("Can't delete file %s: %s", e.path.c_str(), std::strerror(errno));
  }
}

}  // namespace dk
