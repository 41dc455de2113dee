/*
 * Writes files by staging them under a unique mkostemp name beside the final path and renaming
 * that name over the final one. put_file sets the mode, writes the data and finishes the
 * descriptor before the rename. On any failure it unlinks the staged name and keeps the errno of
 * the step that failed. remove_picture_files lists a folder and unlinks only the names that
 * is_picture_name accepts.
 */
#include "snapshot/snap_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/fileio.h"

namespace snapbot {
namespace {

// Digits only, at least one; moves *p past them.
bool digits(const char** p) {
  const char* s = *p;
  while (**p >= '0' && **p <= '9') ++*p;
  return *p != s;
}

}  // namespace

int put_file(const std::string& final_path, const void* data, size_t n) {
  std::string staged = final_path + ".XXXXXX";
  // mkostemp creates with O_CREAT | O_EXCL: an existing name, a link
  // included, is never opened.
  int fd = mkostemp(staged.data(), O_CLOEXEC);
  if (fd < 0) return kPutCannotCreate;
  dv::UniqueFd file(fd);
  if (fchmod(fd, 0644) != 0 || dv::write_all(fd, data, n) != 0 || file.reset() != 0 ||
      ::rename(staged.c_str(), final_path.c_str()) != 0) {
    // unlink may overwrite errno; saving it keeps the cause for the caller.
    const int e = errno;
    ::unlink(staged.c_str());
    errno = e;
    return kPutCannotWrite;
  }
  return kPutOk;
}

bool is_picture_name(const char* name) {
  const char* p = name;
  // Digits, '_', digits, 'x', digits, then exactly ".jpg": "12_1x1.jpg" passes, while "0_352x.jpg"
  // fails at the third run of digits.
  if (!digits(&p) || *p++ != '_' || !digits(&p) || *p++ != 'x' || !digits(&p)) return false;
  return std::strcmp(p, ".jpg") == 0;
}

int remove_picture_files(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  // A folder that cannot be opened counts as nothing removed.
  if (d == nullptr) return 0;
  int removed = 0;
  while (struct dirent* e = readdir(d)) {
    if (!is_picture_name(e->d_name)) continue;
    // unlinkat works relative to the open folder's descriptor; a failed unlink is skipped and not
    // counted.
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

}  // namespace snapbot
