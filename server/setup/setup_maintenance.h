// Maintenance commands of the setup service: software packages, package
// installation, disc formats, camera picture adjustment, the test mail.
#pragma once

#include <string>
#include <string_view>

#include "server/setup/setup_exec.h"
#include "server/setup/setup_io.h"

namespace dv::setup {

// GET SOFT CONFIG text. 0 or -1.
int LoadAndPrepareSoftConfig(std::string* out);
// PACKAGE_DELETE lines of a PUT SOFT CONFIG payload; always 0. A name outside
// [A-Za-z0-9.+_-] is logged and not removed.
int DeletePackages(std::string_view payload);
bool package_name_ok(std::string_view name);

// INSTALL DEB: installs the package and answers by itself. 0 or -1.
int InstallPackage(const Conn& c, std::string_view payload);

// ADJUST VIDEO: brightness, contrast and saturation of stream_0..3 to the
// running cameras. 0 or -1.
int AdjustVideo(std::string_view payload);

// DO FORMAT: the marker for the boot scripts, then a reboot. 0 or -1.
int StartDiscFormat();

// The USB disc format of one connection.
class UsbFormat {
 public:
  // 0, or -1 when one is running already or it cannot be started.
  int start();
  // 1 with the new output in *out while it runs; 0 when none runs or it
  // has just ended.
  int info(std::string* out);
  // Waits for a running format to end (the connection's end).
  void finish();

 private:
  RunningCommand cmd_;
};

// SEND TEST EMAIL: the test mail into the mail queue and the mail script
// run. The script's exit status.
int send_test_email(const std::string& config_path);

// The test mail's text (without the Date and Message-ID values' randomness
// when those are given).
std::string test_mail_text(const std::string& to, const std::string& device,
                           const std::string& from, const std::string& charset, time_t now,
                           unsigned random);

}  // namespace dv::setup
