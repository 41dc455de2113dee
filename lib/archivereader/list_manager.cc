#include "lib/archivereader/list_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/archivereader/file_list.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/fileio.h"
#include "lib/platform/log.h"
#include "lib/platform/signals.h"
#include "lib/platform/sysroot.h"

namespace dv {

std::string archive_folder_from_config(const std::string& config_path) {
  std::string folder = ARCHIVE_DEFAULT_FOLDER;
  if (ConfigHandle* h = ConfigOpen(config_path.c_str(), 0)) {
    char buf[4096];
    if (ConfigGetStr(h, buf, "common", "prefix", sizeof buf) == 0 && buf[0] != '\0') folder = buf;
    ConfigClose(h);
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

namespace {

// Waits up to seconds, ending early on stop or rescan.
void wait_for(int seconds, const ListManagerParams& p) {
  for (int i = 0; i < seconds * 10 && !*p.stop; ++i) {
    if (p.rescan != nullptr && *p.rescan) break;
    ::usleep(100000);
  }
  if (p.rescan != nullptr) *p.rescan = 0;
}

}  // namespace

void run_list_manager(const ListManagerParams& p) {
  file_list_save(p.list_path, {});
  auto scanner = std::make_unique<FileListScanner>(p.folder);
  bool first = true;
  bool unsaved = false;
  while (!*p.stop) {
    struct stat st;
    if (::stat(p.folder.c_str(), &st) != 0) {
      file_list_save(p.list_path, {});
      // Start afresh when the folder is back: its sets must be listed again
      // even though their sizes did not change.
      scanner = std::make_unique<FileListScanner>(p.folder);
      first = true;
      wait_for(p.missing_seconds, p);
      continue;
    }
    if (first) {
      scanner->scan(true);
      unsaved = file_list_save(p.list_path, file_list_time_sort(scanner->scanned())) != 0;
      first = false;
    }
    if (scanner->scan(false) || unsaved) {
      unsaved = file_list_save(p.list_path, file_list_time_sort(scanner->scanned())) != 0;
    }
    wait_for(p.scan_seconds, p);
  }
}

bool list_manager_running(const std::string& pid_path) {
  UniqueFd fd(::open(pid_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_rescan = 0;

// Standard streams on /dev/null, every other descriptor closed.
void detach_descriptors() {
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (null != fd) ::dup2(null, fd);
    }
    if (null > 2) ::close(null);
  }
  std::vector<int> open_fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) open_fds.push_back(fd);
    }
    ::closedir(d);
  } else {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) open_fds.push_back(fd);
  }
  for (int fd : open_fds) ::close(fd);
}

// The manager process. Never returns.
[[noreturn]] void manager_main(const std::string& config_path) {
  ::setsid();
  // The log's own descriptor (a syslog socket) goes with the others; it is
  // opened again at the next message.
  log_close();
  detach_descriptors();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  on_stop_signals(&g_stop);
  on_signal(SIGHUP, &g_rescan);
  ignore_signal(SIGPIPE);
  default_signal(SIGCHLD);

  std::string pid_path = sys_path(LIST_MANAGER_PID_PATH);
  UniqueFd pid_fd(::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!pid_fd.valid()) {
    log_msg("Can't open %s to write", pid_path.c_str());
    ::_exit(0);
  }
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(pid_fd.get(), F_SETLK, &l) != 0) ::_exit(0);  // another manager won the race
  char text[32];
  int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
  if (::ftruncate(pid_fd.get(), 0) != 0 || write_all(pid_fd.get(), text, n) != 0) {
    log_msg("Can't open %s to write", pid_path.c_str());
  }

  ListManagerParams p;
  p.folder = sys_path(archive_folder_from_config(config_path));
  p.list_path = sys_path(FILE_LIST_PATH);
  p.stop = &g_stop;
  p.rescan = &g_rescan;
  run_list_manager(p);

  // Removed while the lock is still held, so a new manager never loses its
  // fresh pid file to this one.
  if (::unlink(pid_path.c_str()) != 0) log_msg("Can't remove %s", pid_path.c_str());
  ::_exit(0);
}

}  // namespace

int start_list_manager(const std::string& config_path) {
  if (list_manager_running(sys_path(LIST_MANAGER_PID_PATH))) return 0;
  pid_t child = ::fork();
  if (child < 0) {
    log_msg("can't fork, error %d\n", errno);
    return -1;
  }
  if (child == 0) {
    // A second fork leaves the manager to init, so no caller has to reap it.
    pid_t manager = ::fork();
    if (manager == 0) manager_main(config_path);
    ::_exit(manager < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace dv
