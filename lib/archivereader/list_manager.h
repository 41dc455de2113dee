// The file list manager: one background process that keeps the archive's
// file list (file_list.h) up to date, so that the archive services need not
// open every index file of a large archive. Started on demand by any process
// of video.qvs that needs the archive; it holds a lock on its pid file while
// it runs, so at most one manager runs at a time, and a stale pid file (the
// process gone) never prevents a new start.
#pragma once

#include <csignal>
#include <string>

namespace dv {

inline constexpr const char* LIST_MANAGER_PID_PATH = "/var/run/filelist_mgr.pid";  // logical
inline constexpr const char* ARCHIVE_DEFAULT_FOLDER = "/mnt/disc/videodata/";      // logical

// [common] prefix of the configuration, or the default when the
// configuration or the key is missing; always ending in "/". Logical path.
std::string archive_folder_from_config(const std::string& config_path);

struct ListManagerParams {
  std::string folder;     // resolved, ending in "/"
  std::string list_path;  // resolved
  int scan_seconds = 300;
  int missing_seconds = 10;  // while the folder is missing
  volatile std::sig_atomic_t* stop = nullptr;
  volatile std::sig_atomic_t* rescan = nullptr;  // set: end the current wait at once
};

// The manager loop: an empty list first, a quick one-set list as soon as the
// folder is there, then full scans; the list is saved whenever it changed.
// Returns when *stop is set.
void run_list_manager(const ListManagerParams& p);

// True while a process holds the lock of the pid file (resolved path).
bool list_manager_running(const std::string& pid_path);

// Starts a manager for the archive folder of the configuration unless one is
// running, and returns at once. The manager is detached: a new session,
// standard streams on /dev/null, no other descriptor of the caller kept (a
// CGI's output reaches its end, a listening socket can be bound again). It
// ends on SIGTERM, SIGINT or SIGQUIT and rescans at once on SIGHUP.
// 0, or -1 when it could not be started (logged).
int start_list_manager(const std::string& config_path);

}  // namespace dv
