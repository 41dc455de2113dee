/*
 * Writes and reads a program's status file of "state=", optional "reason=" and "pid=" lines,
 * located by rec_status_path under the system root. The writer replaces the file whole through a
 * ".new" file; the reader takes the last value of each key and turns a recording state whose pid
 * no longer runs into not recording with REC_REASON_STOPPED.
 */
#include "lib/reccore/rec_status.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "lib/platform/fileio.h"
#include "lib/platform/sysroot.h"

namespace {

std::string base_name(const char* program) {
  const char* slash = std::strrchr(program, '/');
  // "/usr/bin/rec" gives "rec", so the file is "/var/run/rec.recstate".
  return slash != nullptr ? slash + 1 : program;
}

// Whether a process of this pid runs (a pid from another pid namespace may
// name some other process: the file then counts as written).
bool running(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

std::string rec_status_path(const char* program) {
  return "/var/run/" + base_name(program) + ".recstate";
}

int rec_status_write(const char* program, bool recording, const char* reason) {
  std::string text = std::string("state=") +
                     (recording ? REC_STATUS_RECORDING : REC_STATUS_NOT_RECORDING) + "\n";
  // A reason is written only with not recording, and only when nonempty.
  if (!recording && reason != nullptr && *reason != '\0') text += std::string("reason=") + reason + "\n";
  text += "pid=" + std::to_string(getpid()) + "\n";
  std::string path = dv::sys_path(rec_status_path(program));
  // The result is ignored; a folder that already exists stays as it is.
  mkdir(dv::folder_of(path).c_str(), 0755);  // /var/run of a fresh root
  return dv::replace_file(path, path + ".new", text.data(), text.size());
}

RecStatus rec_status_read(const char* program) {
  RecStatus s;
  std::ifstream in(dv::sys_path(rec_status_path(program)));
  std::string line, state;
  long pid = 0;
  // A later line of the same key overwrites an earlier one; other lines are ignored.
  while (std::getline(in, line)) {
    if (line.rfind("state=", 0) == 0) state = line.substr(6);
    if (line.rfind("reason=", 0) == 0) s.reason = line.substr(7);
    if (line.rfind("pid=", 0) == 0) pid = std::strtol(line.c_str() + 4, nullptr, 10);
  }
  // A missing file or an unknown state leaves known false with the default fields.
  if (state != REC_STATUS_RECORDING && state != REC_STATUS_NOT_RECORDING) return s;
  s.known = true;
  s.recording = state == REC_STATUS_RECORDING;
  // A missing or unparsable pid reads as 0, which running treats as not running, so such a file
  // reports stopped.
  if (s.recording && !running(pid)) {
    s.recording = false;
    s.reason = REC_REASON_STOPPED;
  }
  return s;
}
