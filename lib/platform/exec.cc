/*
 * Runs other programs in three ways: as a quoted shell line through system(3) or popen, by fork
 * and exec without a shell and then waiting by pid, or started without waiting and later collected
 * by ChildReaper with waitpid(pid, WNOHANG). decode_status turns each wait status into one int: an
 * exit code, 128 plus a signal number, or -1. spawn reports a failed exec at once through a
 * close-on-exec pipe.
 */
#include "lib/platform/exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/platform/sysroot.h"

namespace dv {

// Each quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'. A
// quote grows to 4 bytes, so the reserve is only a lower bound.
std::string shell_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string command_word(std::string_view logical_path) {
  return shell_quote(sys_path(logical_path));
}

// -1 from system or pclose means no child ran. A signalled child maps to 128 plus the signal
// number, so SIGKILL (9) gives 137. Any other status gives -1.
static int decode_status(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_shell(const std::string& cmdline) {
  int status = std::system(cmdline.c_str());
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    // The shell ran but found no command: report it like any exit status.
    return 127;
  }
  return decode_status(status);
}

int run_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // execvp takes char* const*. The strings belong to argv, which lives until the child has exec'd
  // or exited.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(args[0], args.data());
    // _exit skips atexit handlers and the stdio buffers copied from the parent. 127 matches the
    // shell's "not found" status.
    _exit(127);
  }
  int status = 0;
  // Retrying on EINTR keeps a signal handler, such as a SIGCHLD flag, from losing the child's
  // status.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

int run_capture(const std::string& cmdline, std::string* out) {
  out->clear();
  FILE* p = popen(cmdline.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return decode_status(pclose(p));
}

namespace {

// fork + exec without waiting. The child reports a failed exec through a
// close-on-exec pipe, so the caller learns at once that the program could not
// be run instead of finding a 127 later; a successful exec closes the pipe.
pid_t spawn(const char* file, char* const* args, bool search_path) {
  int report[2];
  // With O_CLOEXEC the write end closes on a successful exec, so the parent's read sees end of
  // file.
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(report[0]);
    close(report[1]);
    errno = saved;
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    if (search_path) {
      execvp(file, args);
    } else {
      execv(file, args);
    }
    int exec_errno = errno;
    ssize_t written = write(report[1], &exec_errno, sizeof exec_errno);
    (void)written;  // nothing more a failing child can do
    _exit(127);
  }
  // The parent must close its own write end, or the read would never see end of file.
  close(report[1]);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // Reading a whole int means exec failed and the child sent its errno. A read of 0 bytes means
  // exec succeeded, and that child is now the caller's to collect.
  if (n != static_cast<ssize_t>(sizeof exec_errno)) return pid;  // exec'd
  // The failed child is collected here so no zombie stays. errno is set only afterwards, because
  // waitpid may change it.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = exec_errno;
  return -1;
}

}  // namespace

pid_t start_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return spawn(args[0], args.data(), true);
}

pid_t start_shell(const std::string& cmdline) {
  // Writable arrays, because the exec argument vector holds char*.
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* args[] = {sh, dash_c, const_cast<char*>(cmdline.c_str()), nullptr};
  return spawn("/bin/sh", args, false);
}

pid_t ChildReaper::start_argv(const std::vector<std::string>& argv) {
  pid_t pid = dv::start_argv(argv);
  if (pid > 0) watch(pid);
  return pid;
}

pid_t ChildReaper::start_shell(const std::string& cmdline) {
  pid_t pid = dv::start_shell(cmdline);
  if (pid > 0) watch(pid);
  return pid;
}

void ChildReaper::watch(pid_t pid) { pids_.push_back(pid); }

// Compacts pids_ in place: the pids still running are moved to the front in order, and resize
// drops the rest. For watched pids 10, 11 and 12 with only 11 ended, pids_ becomes 10, 12 and one
// ChildExit for 11 is returned.
std::vector<ChildExit> ChildReaper::reap() {
  std::vector<ChildExit> done;
  size_t kept = 0;
  for (pid_t pid : pids_) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG, 0 means the child has not ended yet.
    if (r == 0) {
      pids_[kept++] = pid;  // still running
    } else {
      // r < 0: not (or no longer) ours to collect; it is not watched any more.
      done.push_back({pid, r == pid ? decode_status(status) : -1});
    }
  }
  pids_.resize(kept);
  return done;
}

}  // namespace dv
