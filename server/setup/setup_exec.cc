/*
 * Runs shell command lines and programs in child processes under a time limit. spawn forks a child
 * into its own process group, can point its standard output at a pipe, resets its signal state and
 * execs. wait_until polls the child every 10 ms until it exits or the deadline passes, then kills
 * its whole group. run_command, run_program and capture_command block until they have a result.
 * RunningCommand instead keeps the pid and a non-blocking pipe end between calls, so output can be
 * drained while the connection goes on, and collect reaps the child once output ends.
 */
#include "server/setup/setup_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace dv::setup {
namespace {

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137; any other status gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for pid until deadline; kills it then. Status as run_command.
int wait_until(pid_t pid, double deadline) {
  int status = 0;
  for (;;) {
    // WNOHANG keeps the deadline check below running while the child lives; r == 0 means it is
    // still running.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0 && errno != EINTR) return -1;
    if (now_seconds() >= deadline) {
      // The whole group: a shell's children must not outlive its time.
      kill(-pid, SIGKILL);
      // The pid itself is killed too, covering a child that has not yet moved into its own group.
      kill(pid, SIGKILL);
      // Reaps the killed child so no zombie stays; the wait is retried only after EINTR.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    // The wait sleeps 10 ms between polls, so a deadline is overshot by about that much at most.
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// fork + exec; the child's standard output goes to out_fd (or stays).
pid_t spawn(const std::vector<std::string>& argv, bool shell, int out_fd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  // The parent (pid > 0) and a failed fork (-1) return here; only the child goes on.
  if (pid != 0) return pid;
  setpgid(0, 0);  // its own group, so that a time-out ends everything it started
  if (out_fd >= 0) {
    dup2(out_fd, 1);
    // dup2 gives fd 1 without close-on-exec, so output survives exec, while the original pipe end
    // is dropped.
    if (out_fd != 1) close(out_fd);
  }
  // The connection ignores SIGHUP and may block signals; the scripts and the
  // daemons they start again begin with the default dispositions.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec, so every signal is unblocked first.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (shell) {
    execv("/bin/sh", args.data());
  } else {
    execvp(args[0], args.data());
  }
  // Reached only when exec failed.
  _exit(127);
}

}  // namespace

int run_command(const std::string& cmdline, int seconds) {
  pid_t pid = spawn({"sh", "-c", cmdline}, true, -1);
  if (pid < 0) return -1;
  // The deadline is fixed before the wait; with seconds 0 there is one waitpid and then the kill.
  return wait_until(pid, now_seconds() + seconds);
}

int run_program(const std::vector<std::string>& argv, int seconds) {
  if (argv.empty()) return -1;
  pid_t pid = spawn(argv, false, -1);
  if (pid < 0) return -1;
  return wait_until(pid, now_seconds() + seconds);
}

int capture_command(const std::string& cmdline, std::string* out, int seconds, size_t max_bytes) {
  out->clear();
  int p[2];
  // Both ends are close-on-exec, so they do not leak into other children; only the dup2 copy on fd
  // 1 reaches the command.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn({"sh", "-c", cmdline}, true, p[1]);
  // The parent drops its write end at once; otherwise read would never see end-of-file after the
  // child exits.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return -1;
  }
  const double deadline = now_seconds() + seconds;
  char buf[4096];
  for (;;) {
    double left = deadline - now_seconds();
    if (left <= 0) break;
    pollfd pfd = {p[0], POLLIN, 0};
    // The timeout is whole milliseconds plus one, so poll never times out while time is left: 0.5
    // s left gives 501.
    int r = poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    // r == 0 means the time is up; reading stops and wait_until then kills the command.
    if (r <= 0) break;
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    // Once out holds max_bytes, room is 0: reads go on but are discarded, so the child is not
    // stalled on a full pipe.
    size_t room = max_bytes - out->size();
    out->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }
  close(p[0]);
  // The reads and the wait share one deadline, so the total stays within seconds.
  return wait_until(pid, deadline);
}

RunningCommand::~RunningCommand() {
  if (fd_ >= 0) close(fd_);
}

bool RunningCommand::start(const std::string& cmdline) {
  // Only one command runs at a time; a second start fails while the first is running.
  if (running()) return false;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid_ = spawn({"sh", "-c", cmdline}, true, p[1]);
  close(p[1]);
  if (pid_ < 0) {
    close(p[0]);
    pid_ = -1;
    return false;
  }
  fd_ = p[0];
  // Non-blocking, so read_available gets EAGAIN instead of waiting for more output.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

void RunningCommand::collect() {
  close(fd_);
  fd_ = -1;
  // After output ends, the exit is awaited for up to kCommandSeconds; the status is discarded.
  wait_until(pid_, now_seconds() + kCommandSeconds);
  pid_ = -1;
}

bool RunningCommand::read_available(std::string* out) {
  if (!running()) return false;
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means nothing is available now, but the pipe is still open.
    if (n < 0 && errno == EAGAIN) return true;
    // A read of 0 means all writers closed the pipe; it and any other error end the command here.
    collect();  // end of output
    return false;
  }
}

void RunningCommand::finish(int seconds) {
  const double deadline = now_seconds() + seconds;
  std::string sink;
  // Output is drained and thrown away so the command cannot stall on a full pipe. Each round waits
  // up to 500 ms for more.
  while (running() && now_seconds() < deadline) {
    sink.clear();
    // false means output ended and collect has already reaped the child.
    if (!read_available(&sink)) return;
    pollfd pfd = {fd_, POLLIN, 0};
    poll(&pfd, 1, 500);
  }
  if (running()) {
    // The deadline has passed: the group and the pid are killed, then collect reaps the child.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    collect();
  }
}

}  // namespace dv::setup
