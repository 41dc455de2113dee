// Writing a store back to its file.
//
// A name beginning with "/tmp" gets no sidecar. Every target is replaced
// atomically: the text and its md5 sidecar are staged beside the
// target (same folder, so the renames never cross a file system) and
// flushed; the staged text is renamed over the target, then the staged
// sidecar over its name, and the folder flushed. At every moment, also when
// the process dies or the power fails half-way, the target holds the old or
// the new text, whole. A failure before the target is renamed removes what
// was staged and leaves the old file and sidecar as they were; a sidecar
// that cannot follow the new text is removed rather than left naming the old
// one. (Two names cannot change in one step: only a process killed between
// the two renames leaves the old sidecar beside the new text.)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/inistore/ini_lines.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/fileio.h"
#include "lib/platform/sysroot.h"

namespace {

// The file text: every line followed by a line feed, then one more line feed.
// That is the list itself with every NUL turned into a line feed.
char* file_text(const ConfigHandle* h) {
  char* text = static_cast<char*>(malloc(static_cast<size_t>(h->size)));
  if (text == nullptr) return nullptr;
  memcpy(text, h->lines, static_cast<size_t>(h->size));
  for (int32_t i = 0; i < h->size; ++i) {
    if (text[i] == '\0') text[i] = '\n';
  }
  return text;
}

// A /tmp name: no sidecar, but still staged and renamed, so that a write
// that fails half-way (a full /tmp) leaves the old file, not a cut one.
int write_direct(const std::string& real, const char* text, size_t len) {
  dv::ReplaceOptions keep;
  keep.keep_mode = true;
  return dv::replace_file(real, inistore::staging_name(real), text, len, keep) == 0
             ? CONFIG_OK
             : CONFIG_FILE_ERROR;
}

// The atomic replacement (see the top of this file). CONFIG_OK, 4 (the text
// could not be staged) or -1.
int replace_target(const ConfigHandle* h, const std::string& real, const char* text, size_t len) {
  dv::FileEnv& env = dv::file_env();
  dv::ReplaceOptions keep;
  keep.keep_mode = true;  // user.cfg holds passwords
  dv::StagedFile staged;
  if (staged.create(inistore::staging_name(real), real, keep) != 0 ||
      dv::write_all(staged.fd(), text, len) != 0 || staged.sync() != 0 ||
      staged.file().reset() != 0) {
    return CONFIG_FILE_ERROR;
  }
  std::string sidecar = real + ".md5";
  dv::StagedFile side;
  std::string md5 = inistore::md5_sidecar_text(staged.staged_name(), h->filename);
  if (md5.empty() || side.create(inistore::staging_name(sidecar), sidecar) != 0 ||
      dv::write_all(side.fd(), md5.data(), md5.size()) != 0 || side.sync() != 0 ||
      side.file().reset() != 0) {
    if (!md5.empty()) fprintf(stderr, "Error in writing md5 of %s", h->filename);
    fputs("Error in write md5\n", stderr);
    return -1;
  }
  if (staged.rename() != 0) return -1;
  // The target is new from here. A sidecar left naming the old text would
  // be wrong, one that is missing only incomplete: remove it if its
  // replacement fails.
  if (side.rename() != 0) {
    env.unlink(sidecar.c_str());
    dv::sync_folder(dv::folder_of(real));
    return -1;
  }
  return dv::sync_folder(dv::folder_of(real)) == 0 ? CONFIG_OK : -1;
}

}  // namespace

int ConfigCommit(ConfigHandle* h) {
  if (h == nullptr || !h->writable) return CONFIG_READONLY;
  if (h->size == 0 || h->lines == nullptr) return CONFIG_FILE_ERROR;
  if (!h->modified) return CONFIG_OK;
  if (h->filename == nullptr) return CONFIG_FILE_ERROR;
  char* text = file_text(h);
  if (text == nullptr) return CONFIG_NO_MEMORY;
  size_t len = static_cast<size_t>(h->size);
  std::string real = dv::sys_path(h->filename);
  int rc = strncmp(h->filename, "/tmp", 4) == 0 ? write_direct(real, text, len)
                                                : replace_target(h, real, text, len);
  free(text);
  if (rc == CONFIG_OK) h->modified = 0;
  return rc;
}
