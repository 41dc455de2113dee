// statekeeper: start-up, signals and the service loop around the state
// engine (state_engine.h).
//
// It owns the state manager queue (key 0x9F9F), which is also its reply queue
// towards memhub: client messages (19 bytes) and hub notices (24 bytes) arrive
// on it side by side. SIGTERM, SIGINT, SIGQUIT and SIGHUP end the loop;
// SIGSEGV logs and goes the same way out. Every send to a client is made
// without blocking, so one stuck client cannot stall the others. Takes no
// arguments: --help prints the usage, anything else is refused (status 2).
#include <setjmp.h>
#include <syslog.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/hubclient/hub_client.h"
#include "lib/hubclient/hub_place.h"
#include "lib/hubclient/hub_running.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/ipc.h"
#include "lib/platform/log.h"
#include "lib/platform/signals.h"
#include "lib/platform/sysroot.h"
#include "lib/platform/timezone.h"
#include "lib/schedule/schedule.h"
#include "lib/stateclient/state_client.h"
#include "statekeeper/state_engine.h"

namespace {

dv::SigFlag g_stop = 0;
dv::SigFlag g_hup = 0;
sigjmp_buf g_fault_jump;

// A fault cannot be survived by returning (the instruction would fault
// again): jump to the way out instead. The handler is reset on entry, so a
// second fault ends the process.
void on_fault(int) { siglongjmp(g_fault_jump, 1); }

struct Io {
  int own = -1;
  dv::StopFlags stop;
};

int io_send(void* ctx, int qid, const StateMessage& m) {
  Io* io = static_cast<Io*>(ctx);
  return state_send(qid, m, IPC_NOWAIT, io->stop) == 0 ? 0 : -1;
}

bool io_alive(void*, int qid) { return dv::queue_alive(qid); }

const dv::StopFlags kStop{&g_stop, &g_hup};

// The service loop: client messages to the engine, GOP marks of the hub's
// notices to the schedule. Dropped by the hub (the queue ran full), it
// connects again: without GOP marks the schedule would stand still. Should
// the hub have no room then, the clients are served on meanwhile and the hub
// is asked again every HUB_PLACE_RETRY_S seconds.
void serve(int own, StateKeeper* keeper, HubClient* hub, HubPlace* place) {
  while (!kStop.raised()) {
    if (place->refused && hub_place_due(place)) {
      int rc = hub_place_join(hub, place);
      if (rc != HUB_OK && rc != HUB_REFUSED) {
        if (!kStop.raised()) dv::log_msg("Can't connect to shm\n");
        return;
      }
    }
    StateMessage m;
    MixedWire raw;
    size_t n = 0;
    StateRecvResult got = state_recv(own, &m, &raw, &n, place->refused ? IPC_NOWAIT : 0, kStop);
    if (got == STATE_RECV_ERROR) {
      if (!kStop.raised()) dv::log_msg("Internal error, exiting...\n");
      return;
    }
    if (got == STATE_RECV_NONE) {
      usleep(50 * 1000);
    } else if (got == STATE_RECV_STATE) {
      state_keeper_message(keeper, m);
    } else if (got == STATE_RECV_OTHER && n == HUB_BODY_SIZE) {
      HubMessage notice;
      hub_decode_body(raw.mtype, raw.body, &notice);
      int32_t offset = 0, length = 0;
      if (hub_is_dropped_notice(notice) && !place->refused) {
        // Refused: the episode (logged once) and its retries start.
        int rc = hub_place_rejoin(hub, place, &offset, &length);
        if (rc != HUB_OK && rc != HUB_REFUSED && !kStop.raised()) {
          dv::log_msg("Can't connect to shm\n");
          return;
        }
      }
      if (hub_kind(notice.type) == SHM_MSG_TYPE_ACK_MEM && (notice.type & SHM_MSG_FLAG_GOP)) {
        state_keeper_clock(keeper, static_cast<int64_t>(std::time(nullptr)));
        state_keeper_gop(keeper, notice.gop_time);
      }
    }
  }
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: statekeeper\n"
               "The event state manager: keeps the alarm and recording states and the\n"
               "weekly schedule (/etc/timer.ini) for its clients. Takes no options; the\n"
               "hub must be running.\n"
               "  --help  this text\n"
               "See statekeeper(8).\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    std::fprintf(stderr, "statekeeper: unknown option '%s'\n", argv[1]);
    usage(stderr);
    return 2;
  }
  dv::log_open("statekeeper", LOG_NDELAY | LOG_NOWAIT);
  dv::on_stop_signals(&g_stop);
  dv::on_signal(SIGHUP, &g_hup);

  HubClient hub;
  hub.stop = kStop;
  if (hub_open(&hub) != 0) {
    if (errno == ENOENT) hub_say_not_running("statekeeper");
    dv::log_msg("shm_id error %s\n", std::strerror(errno));
    return -1;
  }
  // Ours to remove on every way out, also when an earlier statekeeper left
  // it behind.
  dv::OwnedQueue own_queue;
  int own = own_queue.create(STATE_QUEUE_KEY, dv::IpcCreate::kOrOpen);
  if (own < 0) {
    dv::log_msg("Can't create queue\n");
    return -1;
  }
  hub_use_reply_queue(&hub, own);
  int r = hub_request_shm(&hub, true);
  if (r != HUB_OK) {
    if (r == HUB_SEND_FAILED) {
      dv::log_msg("Can't send data to shm\n");
    } else if (r == HUB_ATTACH_FAILED) {
      dv::log_msg("shmat error %s\n", std::strerror(errno));
    } else {
      dv::log_msg("Can't recv data from shm\n");
    }
    return -1;
  }

  ConfigHandle* config = ConfigOpen(HUB_CONFIG_FILE, 0);
  if (config == nullptr) {
    dv::log_msg("Can't read config\n");
    return -1;
  }
  ConfigClose(config);

  // Without a schedule file the schedule library's default for a missing
  // file applies (record and live always), as in snapbot.
  WeekSchedule schedule;
  schedule_read(&schedule);

  HubPlace place{"statekeeper"};
  if (hub_place_wait(&hub, &place) != HUB_OK) {
    dv::log_msg("Can't connect to shm\n");
    return -1;
  }
  dv::load_tz_logged();  // TZ from the first line of /etc/TZ

  Io io;
  io.own = own;
  io.stop = kStop;
  StateIo sio;
  sio.ctx = &io;
  sio.send = io_send;
  sio.alive = io_alive;
  static StateKeeper keeper;
  state_keeper_init(&keeper, schedule, own, sio, std::time(nullptr));

  if (sigsetjmp(g_fault_jump, 1) == 0) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fault;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
    serve(own, &keeper, &hub, &place);
  } else {
    dv::log_msg("Sigfault :)\n");
  }

  state_keeper_stop(&keeper);
  own_queue.release();
  hub_disconnect(&hub, true);
  hub_close(&hub);
  dv::log_close();
  return 0;
}
