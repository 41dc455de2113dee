/*
 * Sends framed answers on the setup connection and reads and replaces the system's files.
 * SendAnswer builds the status with answer_status, frames it with answer_frame and pushes it
 * through write_correct, which honours the connection's stop flag. The file helpers resolve
 * logical paths with sys_path. WriteBufToFile stages the new text beside the target, stages an md5
 * sidecar the same way, then renames both.
 */
#include "server/setup/setup_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/inistore/ini_lines.h"
#include "lib/platform/fileio.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "server/answer_frame.h"

namespace dv::setup {

std::string answer_status(int type, const char* error_text) {
  switch (type) {
    case kAnswerOk:
      return "OK";
    case kAnswerFormatting:
      return "FORMATTING";
    case kAnswerComplete:
      return "COMPLETE";
    default:
      break;
  }
  std::string s = "ERROR";
  // Text of 220 bytes or more gives a bare "ERROR"; the length is checked before line ends are
  // replaced.
  if (error_text != nullptr && std::strlen(error_text) < 220) {
    s += ':';
    for (const char* p = error_text; *p != '\0'; ++p) s += (*p == '\r' || *p == '\n') ? ' ' : *p;
  }
  return s;
}

long write_correct(int fd, const void* data, size_t n, volatile std::sig_atomic_t* stop) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    // Checked before each chunk, so a raised stop ends a long answer between writes.
    if (stop != nullptr && *stop) return -1;
    // send() on a socket so that a vanished peer gives EPIPE, not SIGPIPE;
    // write() for anything else.
    ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
    // ENOTSOCK means fd is a file or a pipe, so the same bytes go through write().
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p + done, n - done);
    if (w < 0) {
      // EINTR and EAGAIN retry the same remaining bytes.
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (w == 0) return 0;
    done += static_cast<size_t>(w);
  }
  // An empty write that succeeds returns 1, so it is not mistaken for 0, no progress.
  return n == 0 ? 1 : static_cast<long>(n);
}

long SendAnswer(const Conn& c, std::string_view data, int type, const char* error_text,
                const char* log_message) {
  if (log_message != nullptr) dv::log_msg("%s", log_message);
  std::string frame = dv::server::answer_frame(data, answer_status(type, error_text));
  return write_correct(c.fd, frame.data(), frame.size(), c.stop);
}

bool ReadTextFile(const std::string& path, std::string* out) {
  out->clear();
  dv::UniqueFd fd(::open(dv::sys_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> bytes;
  // A failed open or read returns false with out left empty.
  if (!fd.valid() || !dv::read_whole(fd.get(), &bytes)) return false;
  out->assign(bytes.begin(), bytes.end());
  return true;
}

int ReadFileToBuf(const std::string& path, std::string* out) {
  if (ReadTextFile(path, out)) return 0;
  dv::log_msg("Can't read from %s", path.c_str());
  return -1;
}

int SendFile(const Conn& c, const std::string& path, const char* log_message) {
  std::string text;
  if (ReadFileToBuf(path, &text) != 0) {
    // On failure the client gets an empty ERROR answer and the log gets log_message.
    SendAnswer(c, "", kAnswerError, nullptr, log_message);
    return -1;
  }
  SendAnswer(c, text, kAnswerOk);
  return 0;
}

int WriteBufToFile(const std::string& path, std::string_view text) {
  // Empty text returns before anything is opened.
  if (text.empty()) return 0;
  const std::string real = dv::sys_path(path);
  dv::ReplaceOptions opt;
  // user.cfg is forced to 0600; every other file keeps the target's current mode.
  if (path == "/etc/user.cfg") {
    opt.mode = 0600;
  } else {
    opt.keep_mode = true;
  }
  // A /tmp path is replaced in a single replace_file step, with no sidecar.
  if (path.compare(0, 4, "/tmp") == 0) {
    if (dv::replace_file(real, inistore::staging_name(real), text.data(), text.size(), opt) != 0) {
      dv::log_msg("Can't write to %s", path.c_str());
      return -1;
    }
    return 0;
  }
  dv::StagedFile staged;
  if (staged.create(inistore::staging_name(real), real, opt) != 0 ||
      dv::write_all(staged.fd(), text.data(), text.size()) != 0 || staged.sync() != 0 ||
      staged.file().reset() != 0) {
    dv::log_msg("Can't write to %s", path.c_str());
    return -1;
  }
  const std::string sidecar = real + ".md5";
  // The digest is taken from the staged bytes and labelled with the logical path. The test shows
  // 32 hex digits, two spaces and the path.
  std::string md5 = inistore::md5_sidecar_text(staged.staged_name(), path.c_str());
  dv::StagedFile side;
  if (md5.empty() || side.create(inistore::staging_name(sidecar), sidecar) != 0 ||
      dv::write_all(side.fd(), md5.data(), md5.size()) != 0 || side.sync() != 0 ||
      side.file().reset() != 0) {
    dv::log_msg("Error in write md5");
    return -1;
  }
  // Both files are complete before the target's rename. The order is: text staged, sidecar staged,
  // target renamed, sidecar renamed.
  if (staged.rename() != 0) {
    dv::log_msg("Can't write to %s", path.c_str());
    return -1;
  }
  // The target is new from here: a sidecar that cannot follow is removed
  // rather than left naming the old text.
  if (side.rename() != 0) {
    ::unlink(sidecar.c_str());
    dv::log_msg("Error in write md5");
    dv::sync_folder(dv::folder_of(real));
    return -1;
  }
  // The folder is synced so both renames persist. If that fails the result is -1, even though both
  // files are already in place.
  return dv::sync_folder(dv::folder_of(real)) == 0 ? 0 : -1;
}

int WriteBufToFileIncl0(const std::string& path, std::string_view data) {
  // Truncated and written in place, with no staging or sidecar; a missing file is created with
  // mode 0644, subject to the umask.
  dv::UniqueFd fd(
      ::open(dv::sys_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || dv::write_all(fd.get(), data.data(), data.size()) != 0 || fd.reset() != 0) {
    dv::log_msg("Can't write to %s", path.c_str());
    return -1;
  }
  return 0;
}

int FileExists(const std::string& path) {
  int fd = ::open(dv::sys_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  // Only whether the file can be opened is checked, so an existing file that cannot be read gives
  // 0.
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

}  // namespace dv::setup
