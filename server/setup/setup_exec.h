// The commands the setup service runs. Fixed command lines go through the
// shell; every piece of data in them is quoted with dv::shell_quote or passed
// as an argument without a shell. Every command runs with a time limit: a
// hanging script must not hold the connection (and the setup semaphore)
// forever.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dv::setup {

constexpr int kCommandSeconds = 60;
// Stopping or starting every daemon of the system takes longer.
constexpr int kServiceSeconds = 180;

// sh -c cmdline; waits at most seconds, then kills it. The exit status, 128+
// signal, or -1 when it could not run or was killed for its time.
int run_command(const std::string& cmdline, int seconds = kCommandSeconds);

// The same without a shell (PATH lookup).
int run_program(const std::vector<std::string>& argv, int seconds = kCommandSeconds);

// sh -c cmdline with its standard output collected until end-of-file, at most
// seconds and max_bytes. The exit status as run_command; -1 also when the
// command could not be started (out then empty).
int capture_command(const std::string& cmdline, std::string* out, int seconds = kCommandSeconds,
                    size_t max_bytes = 1 << 20);

// A command whose output is read piece by piece while the connection goes
// on (the USB format). Output is read without blocking.
class RunningCommand {
 public:
  ~RunningCommand();
  // sh -c cmdline with standard output (and what the line sends there) to a
  // pipe. false when it cannot be started.
  bool start(const std::string& cmdline);
  bool running() const { return pid_ > 0; }
  // Appends what is available now (up to 1024 bytes a read). Returns false
  // once the output has ended; the command is then collected.
  bool read_available(std::string* out);
  // Waits up to seconds for the output to end and the command to exit.
  void finish(int seconds);

 private:
  void collect();
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace dv::setup
