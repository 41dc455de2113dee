// The setup service (role net.setup): one connection's command loop.
#pragma once

#include <csignal>
#include <string>

namespace dv::setup {

struct SetupParams {
  std::string config_path = "/etc/streams.ini";
  volatile std::sig_atomic_t* stop = nullptr;
};

// SysV key of the semaphore that keeps a connection from starting while
// another one is changing the configuration.
constexpr int kSetupSemKey = 0x59555680;

// Runs one connection to its end. The socket stays the caller's.
int do_setup_work(int fd, const SetupParams& p);

}  // namespace dv::setup
