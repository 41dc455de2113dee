// snapbot: makes JPEG snapshots of a camera on request. Clients (libsnapbot)
// put requests on the queue 0x9FAF and wait for SIGUSR1 (the picture is at
// /tmp/<camera>_<width>x<height>.jpg) or SIGUSR2 (the reason is in their
// report file). The picture comes straight from the capture driver, beside
// camtap; requests outside the weekly schedule are refused.
//
//   snapbot [--no_cache]
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/devices/capture_device.h"
#include "lib/jcodec/jcodec.h"
#include "lib/platform/ipc.h"
#include "lib/platform/log.h"
#include "lib/platform/signals.h"
#include "lib/platform/sysroot.h"
#include "lib/platform/timezone.h"
#include "lib/schedule/schedule.h"
#include "lib/snapbot/snapbot.h"
#include "snapshot/snap_files.h"
#include "snapshot/snap_service.h"

namespace {

dv::SigFlag g_stop = 0;
dv::SigFlag g_tick = 0;  // SIGALRM: time to remove files whose grace is over

void usage(FILE* out) {
  std::fprintf(out,
               "usage: snapbot [--no_cache]\n"
               "Makes JPEG snapshots of the cameras for libsnapbot clients (snapget,\n"
               "video.qvs, postwarden), answering requests on the queue 0x9FAF.\n"
               "  --no_cache   always make a fresh picture (no reuse within 2 s)\n"
               "See snapbot(8).\n");
}

struct Daemon {
  dv::CaptureDevice dev;
  int qid = -1;
  WeekSchedule schedule{};
};

int64_t io_now(void*) { return static_cast<int64_t>(std::time(nullptr)); }

bool io_alive(void*, int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

int io_signal(void*, int pid, int sig) {
  if (pid <= 1) return -1;  // never a group, never everyone, never init
  return ::kill(pid, sig);
}

bool io_hour_allowed(void* ctx, int64_t now) {
  const Daemon* d = static_cast<Daemon*>(ctx);
  uint32_t mask = 0, bit = 0;
  schedule_mask_at(&d->schedule, static_cast<time_t>(now), &mask, &bit);
  return schedule_live_allowed(d->schedule.mode, mask, bit, ScheduleModeCompare::kSigned);
}

int io_grab(void* ctx, int camera, snapbot::Grabbed* out, bool* stalled) {
  return snapbot::grab_picture(&static_cast<Daemon*>(ctx)->dev, camera, &g_stop, out, stalled);
}

bool io_take_waiting(void* ctx, long mtype, SnapRequest* out) {
  std::memset(out, 0, sizeof *out);
  ssize_t n = ::msgrcv(static_cast<Daemon*>(ctx)->qid, out, SNAPBOT_REQUEST_BODY, mtype,
                       IPC_NOWAIT | MSG_NOERROR);
  return n == SNAPBOT_REQUEST_BODY;
}

// The schedule and the time zone. A missing /etc/timer.ini is no failure:
// the schedule library's default for a missing file applies.
bool load_schedule(WeekSchedule* s) {
  bool ok = true;
  if (schedule_read(s) != 0) {
    struct stat st;
    if (::stat(dv::sys_path(SCHEDULE_FILE).c_str(), &st) == 0 || errno != ENOENT) ok = false;
  }
  // Without /etc/TZ local time is UTC and the schedule still applies; a
  // zone that cannot be set is an error.
  if (dv::load_tz_logged() == dv::kTzCannotSet) ok = false;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool reuse = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (i == 1 && std::strcmp(argv[i], "--no_cache") == 0) {
      reuse = false;
      continue;
    }
    std::fprintf(stderr, "snapbot: unknown option '%s'\n", argv[i]);
    usage(stderr);
    return 2;
  }

  g_stop = 0;
  dv::on_stop_signals(&g_stop);
  dv::log_open("snapbot", LOG_NDELAY | LOG_NOWAIT);
  if (dv::set_priority(20) != 0) dv::log_msg("Unable set priority(20)");

  static Daemon d;
  if (dv::capture_open(&d.dev) != 0) {
    dv::log_msg("Fatal error: can't connect to driver! Exiting...");
    dv::log_close();
    return -1;
  }
  dv::OwnedQueue queue;
  if (queue.create(SNAPBOT_QUEUE_KEY, dv::IpcCreate::kExclusive, 0777) < 0) {
    dv::log_msg("msgid error %s\n", std::strerror(errno));
    dv::capture_close(&d.dev);
    dv::log_close();
    return -1;
  }
  d.qid = queue.id();
  if (!load_schedule(&d.schedule)) {
    dv::log_msg("Serious error: can't load shedule from timer.ini");
    queue.release();
    dv::capture_close(&d.dev);
    dv::log_close();
    return -1;
  }
  if (dv::daemonize() != 0) dv::log_msg("Demonization failed");

  static snapbot::Service service;
  snapbot::service_init(
      &service, {io_now, io_alive, io_signal, io_hour_allowed, io_grab, io_take_waiting, &d},
      reuse);
  dv::on_signal(SIGALRM, &g_tick);
  const dv::StopFlags stop{&g_stop, &g_tick};
  bool waiting_files = false;
  while (!g_stop) {
    SnapRequest m;
    std::memset(&m, 0, sizeof m);
    // Freed pictures still on the disc: wake within a second without a
    // request to remove them.
    if (waiting_files) alarm(1);
    // MSG_NOERROR: a message longer than a request is cut, not left at the
    // head of the queue for ever.
    ssize_t n = dv::msg_recv(d.qid, &m, SNAPBOT_REQUEST_BODY, 0, MSG_NOERROR, stop);
    alarm(0);
    if (n < 0 && errno == EINTR && g_tick && !g_stop) {
      g_tick = 0;
      waiting_files = snapbot::service_sweep(&service, io_now(&d));
      continue;
    }
    if (n < 0) {
      if (!g_stop) dv::log_msg("msgrcv error %s\n", std::strerror(errno));
      break;
    }
    snapbot::service_handle(&service, m, static_cast<size_t>(n));
    waiting_files = !service.doomed.empty();
  }

  dv::capture_close(&d.dev);
  queue.release();
  snapbot::service_forget_all(&service);
  snapbot::remove_picture_files(dv::sys_path("/tmp"));
  dv::log_close();
  free_stream_table();
  return 0;
}
