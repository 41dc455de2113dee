// Running other programs without letting data become shell syntax.
//
// Command lines with fixed text (the platform's scripts, with redirections)
// run through the shell; every piece of data put into such a line (a path, a
// configuration value, a client's text) goes through shell_quote first.
// Programs that take data as arguments are better run with run_argv, which
// never involves a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace dv {

// Quotes s as one shell word: 'text', with each ' written as '\''. Safe for
// any byte string without NUL.
std::string shell_quote(std::string_view s);

// The resolved path of a program or script the system runs by absolute path
// ("/etc/init.d/memhub.sh"), already quoted as a shell word.
std::string command_word(std::string_view logical_path);

// system(3) on a command line. Returns the exit status (0..255), 128+signal
// when the command was killed, or -1 when no shell could be started.
int run_shell(const std::string& cmdline);

// fork + execvp (PATH lookup) + wait, no shell. Returns as run_shell; -1 also
// when argv is empty. Output is inherited.
int run_argv(const std::vector<std::string>& argv);

// Runs a command line through the shell and collects its standard output.
// Returns the exit status as run_shell, -1 when it cannot be started.
int run_capture(const std::string& cmdline, std::string* out);

// ---- Commands that run beside the caller --------------------------------
//
// A daemon that runs a hook must not stall its message loop until the hook
// ends. start_argv and start_shell return the child's pid at once; a
// ChildReaper collects the children it started, each by its own pid with
// waitpid(pid, WNOHANG). It never waits for "any child": run_argv, run_shell
// and run_capture wait for their own child by pid as well, so a blocking
// helper and the reaper never take each other's exit status.
//
// In a daemon: keep one ChildReaper, start hooks through it, and call reap()
// at the top of every loop turn. A zombie lives only until the next turn; to
// make that turn come as soon as a child ends, raise a flag on SIGCHLD
// (on_signal): the handler has no SA_RESTART, so a blocking msgrcv returns
// EINTR and a loop that goes round on EINTR reaps at once (msg_recv retries
// after EINTR unless the flag is one of its stop flags). Never set SIGCHLD to
// SIG_IGN: the kernel then discards every exit status, the reaper's and
// run_argv's alike.

// fork + execvp (PATH lookup), no shell, no wait. Returns the child's pid, or
// -1 with errno: EINVAL for an empty argv, fork's error, or the reason the
// program could not be executed (ENOENT, EACCES, ...; that child is already
// collected).
pid_t start_argv(const std::vector<std::string>& argv);

// /bin/sh -c cmdline, no wait. Returns the pid or -1 with errno. A command the
// shell cannot find shows as exit status 127 when the child is reaped.
pid_t start_shell(const std::string& cmdline);

struct ChildExit {
  pid_t pid;
  int status;  // as run_argv: 0..255, 128+signal; -1 when it was not ours to collect
};

// Children started without waiting, collected without blocking. Children
// still running when the reaper is destroyed are neither killed nor waited for.
class ChildReaper {
 public:
  // start_argv / start_shell, and the child is watched. -1 as they return it.
  pid_t start_argv(const std::vector<std::string>& argv);
  pid_t start_shell(const std::string& cmdline);
  // Watches a child started some other way.
  void watch(pid_t pid);
  // The watched children that have ended since the last call, in the order
  // they were watched. Never blocks; allocates only when a child has ended.
  std::vector<ChildExit> reap();
  // Watched children not yet collected.
  size_t running() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace dv
