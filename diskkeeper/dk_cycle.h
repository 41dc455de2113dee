// One diskkeeper instance: which discs it handles and the steps of a cycle.
#pragma once

#include <csignal>
#include <string>

#include "diskkeeper/dk_settings.h"

namespace dk {

// A file system of at most this size holds no disc (the mount point is a
// bare folder of the root file system).
inline constexpr int64_t kNoDiscBytes = int64_t{50} << 20;

struct Instance {
  Settings cfg;
  bool main_on = false;  // the main disc (disc, path)
  bool usb_on = false;   // the USB disc (usb_disc, usb_path)
  const volatile sig_atomic_t* stop = nullptr;
};

// Switches handling off for good on a disc whose file system is missing
// (at most 50 MiB); a USB mount point that cannot be queried leaves it on.
void check_discs(Instance* in);

// Deletes outdated recordings when max_storage_time gives a limit.
void check_max_storage_time(const Instance& in);

// Frees space: deleting (round_robin) or moving to the USB disc
// (usb_extend_mode 2 with both discs handled) the oldest groups while the
// main disc's free space is not above free_size, then deleting the USB
// disc's oldest groups while its free space is not above usb_free_size. A
// failed space query frees nothing.
void check_old_files(const Instance& in);

// Trims the mail queue and lost+found as the settings say.
void check_mail_and_lost_found(const Instance& in);

}  // namespace dk
