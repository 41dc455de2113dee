// diskkeeper: keeps the recording discs from filling up.
//
//   diskkeeper            the main disc ([saver] disc and path)
//   diskkeeper -u MOUNT   the USB disc mounted at MOUNT (archive MOUNT/videodata/)
//   diskkeeper -e MOUNT   both: the main disc and the USB disc at MOUNT, so
//                         that usb_extend_mode = 2 moves the main disc's
//                         oldest recordings to the USB disc
//
// Every interval seconds: outdated recordings, free space, the mail queue
// and lost+found. SIGTERM, SIGINT and SIGQUIT end it after the current step;
// SIGUSR1 makes the next cycle read the settings again. Messages go to
// standard error. Exit status 255 when the settings cannot be read at start,
// 2 for a command line it does not understand.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "diskkeeper/dk_cycle.h"
#include "diskkeeper/dk_settings.h"
#include "diskkeeper/dk_store.h"
#include "lib/platform/signals.h"

namespace {

constexpr const char* kConfig = "/etc/streams.ini";

dv::SigFlag g_stop = 0;
dv::SigFlag g_reload = 0;
volatile sig_atomic_t g_faults = 0;

void write_err(const char* text) {
  ssize_t r = ::write(2, text, std::strlen(text));
  (void)r;
}

// A stray SIGSEGV sent from outside ends the loop; a real fault comes back at
// once, and then there is nothing left to do but leave.
void on_segv(int) {
  if (g_faults == 0) {
    g_faults = 1;
    write_err("SIGFAULT!!!\n");
    g_stop = 1;
    return;
  }
  write_err("impossible to life, go out\n");
  ::_exit(255);
}

void on_usr1(int) {
  write_err("Recieve SIGUSR1: Reload config\n");
  g_reload = 1;
}

void usage(const char* prog, FILE* out) {
  std::fprintf(out,
               "usage: %s [-u MOUNT | -e MOUNT]\n"
               "  (none)     the main disc, as [saver] in /etc/streams.ini says\n"
               "  -u MOUNT   the USB disc mounted at MOUNT (archive MOUNT/videodata/)\n"
               "  -e MOUNT   the main disc and the USB disc at MOUNT (usb_extend_mode 2\n"
               "             moves the oldest recordings there)\n"
               "See diskkeeper(8).\n",
               prog);
}

struct Options {
  std::string usb_mount;
  bool main_too = false;
};

// Checks the command line; *complaint says what is wrong with it.
bool parse_options(int argc, char** argv, Options* o, std::string* complaint) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "-u" && a != "-e") {
      *complaint = "unknown option '" + a + "'";
      return false;
    }
    if (i + 1 >= argc) {
      *complaint = "option " + a + " needs a value";
      return false;
    }
    if (argv[i + 1][0] != '/') {
      *complaint =
          "option " + a + " needs a mount point (an absolute path), not '" + argv[i + 1] + "'";
      return false;
    }
    if (!o->usb_mount.empty()) {
      *complaint = "only one of -u and -e, once";
      return false;
    }
    o->usb_mount = argv[++i];
    while (o->usb_mount.size() > 1 && o->usb_mount.back() == '/') o->usb_mount.pop_back();
    o->main_too = a == "-e";
  }
  return true;
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool load(dk::Instance* in, const Options& o) {
  std::string bad;
  if (!dk::load_settings_file(kConfig, &in->cfg, &bad)) {
    dk::say("Setting %s in [saver] of %s is missing or not valid", bad.c_str(), kConfig);
    return false;
  }
  if (!o.usb_mount.empty()) dk::apply_usb_mount(&in->cfg, o.usb_mount);
  return true;
}

// Sleeps, waking early for a stop signal.
void pause_for(int seconds) {
  struct timespec left = {seconds, 0};
  while (!g_stop && (left.tv_sec > 0 || left.tv_nsec > 0)) {
    if (::nanosleep(&left, &left) == 0) break;
    if (errno != EINTR) break;
    if (g_reload && !g_stop) continue;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "diskkeeper";
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    usage(base_name(prog), stdout);
    return 0;
  }
  Options opt;
  std::string complaint;
  if (!parse_options(argc, argv, &opt, &complaint)) {
    std::fprintf(stderr, "%s: %s\n", base_name(prog), complaint.c_str());
    usage(base_name(prog), stderr);
    return 2;
  }
  dk::say("start %s", prog);
  errno = 0;
  int n = ::nice(19);
  if (n == -1 && errno != 0)
    dk::say("Nice error");
  else
    dk::say("nice = %d", n);

  dv::on_stop_signals(&g_stop);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_segv;
  sa.sa_flags = SA_NODEFER;
  sigaction(SIGSEGV, &sa, nullptr);
  sa.sa_handler = on_usr1;
  sa.sa_flags = 0;
  sigaction(SIGUSR1, &sa, nullptr);

  dk::Instance in;
  in.stop = &g_stop;
  if (!load(&in, opt)) {
    dk::say("error during reading config");
    return 255;
  }
  if (!opt.usb_mount.empty()) dk::say("usb_path = %s", in.cfg.usb_path.c_str());
  in.main_on = opt.usb_mount.empty() || opt.main_too;
  in.usb_on = !opt.usb_mount.empty();

  while (!g_stop) {
    if (g_reload) {
      g_reload = 0;
      if (!load(&in, opt)) dk::say("error during reloading config");
    }
    dk::check_discs(&in);
    if (!g_stop) dk::check_max_storage_time(in);
    if (!g_stop) dk::check_old_files(in);
    if (!g_stop) dk::check_mail_and_lost_found(in);
    if (!g_stop) pause_for(in.cfg.interval);
  }
  return 0;
}
