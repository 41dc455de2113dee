/*
 * Builds a snapbot request, puts it on snapbot's queue and waits for a SIGUSR1 or SIGUSR2 answer,
 * all inside ask_robot_for_jpeg. That function installs its own answer handlers and blocks both
 * answer signals. ask_blocked then sends under a temporary SIGALRM and sleeps with the answer
 * signals unblocked. At the end it collects any answer still pending and, on SIGUSR2, reads the
 * code from the error report file. The handlers share g_answer with the wait loop, and the
 * caller's handlers, mask and alarm are restored in reverse order.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/platform/sysroot.h"
#include "lib/platform/time_word.h"
#include "lib/snapbot/snapbot.h"

// msgsnd sends SNAPBOT_REQUEST_BODY bytes starting right after mtype, so quality, pid and time
// must lie at +0, +4 and +8, ending exactly 12 bytes in.
static_assert(offsetof(SnapRequest, quality) == sizeof(long), "request body follows the type");
static_assert(offsetof(SnapRequest, pid) == sizeof(long) + 4 &&
                  offsetof(SnapRequest, time) == sizeof(long) + 8 &&
                  offsetof(SnapRequest, time) + 4 - sizeof(long) == SNAPBOT_REQUEST_BODY,
              "request body layout");

namespace {

// Answer state: 1 waiting, 0 ok, -1 error. Written by the handlers only.
volatile sig_atomic_t g_answer = 1;

// Only there to interrupt a send that blocks on a full queue.
void on_send_alarm(int) {}

// Allocates at least min_size zeroed bytes, so the text is always terminated and the buffer keeps
// the size the header promises even when the path is shorter. For example, "/tmp/0_352x288.jpg"
// needs 19 bytes but gets 25.
char* dup_text(const std::string& s, size_t min_size) {
  size_t n = s.size() + 1 > min_size ? s.size() + 1 : min_size;
  char* p = static_cast<char*>(std::calloc(n, 1));
  if (p != nullptr) std::memcpy(p, s.data(), s.size());
  return p;
}

std::string cached_image_logical(int camera, int width, int height) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/tmp/%d_%dx%d.jpg", camera, width, height);
  return buf;
}

// A monotonic clock keeps the deadline and the alarm bookkeeping unaffected by changes to the wall
// clock.
int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends the request with a SIGALRM of our own armed for SNAPBOT_SEND_TIMEOUT
// seconds; the caller's SIGALRM handler and its pending alarm (less the time
// spent here) are put back afterwards.
int send_with_alarm(int qid, SnapRequest* m) {
  struct sigaction mine, old;
  std::memset(&mine, 0, sizeof mine);
  mine.sa_handler = on_send_alarm;
  sigemptyset(&mine.sa_mask);
  mine.sa_flags = 0;  // no SA_RESTART: the send must come back
  if (sigaction(SIGALRM, &mine, &old) != 0) return -1;
  const int64_t start = monotonic_ms();
  const unsigned previous = alarm(SNAPBOT_SEND_TIMEOUT);
  int r = msgsnd(qid, m, SNAPBOT_REQUEST_BODY, 0);
  // errno is saved at once because alarm and sigaction could overwrite the send's failure reason.
  const int e = errno;
  alarm(0);
  sigaction(SIGALRM, &old, nullptr);
  if (previous != 0) {
    // Example: the caller had 60 s left and the send blocked 5 s, so the alarm is re-armed to
    // (55000 + 999) / 1000 = 55 s. Rounding up keeps it from firing early.
    const int64_t left_ms = static_cast<int64_t>(previous) * 1000 - (monotonic_ms() - start);
    if (left_ms <= 0) {
      // The caller's handler is already back in place, so it receives this SIGALRM.
      raise(SIGALRM);  // it fell due while we were sending
    } else {
      alarm(static_cast<unsigned>((left_ms + 999) / 1000));
    }
  }
  errno = e;
  return r;
}

// Takes answer signals already pending (blocked) so that none reaches the
// caller's handlers after we have put them back.
void take_pending_answers() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return;
  for (int sig : {SIGUSR1, SIGUSR2}) {
    if (!sigismember(&pending, sig)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    struct timespec zero = {0, 0};
    // The zero timeout makes sigtimedwait only take the signal, never wait. g_answer changes only
    // if still waiting, so an answer a handler already recorded is not overwritten.
    if (sigtimedwait(&one, nullptr, &zero) == sig && g_answer == 1) {
      g_answer = sig == SIGUSR1 ? 0 : -1;
    }
  }
}

// Takes the leading number of the "%d: %s" report. Only values from -1000000 to -1 are accepted,
// otherwise GENERAL_ERROR, so a report of "7: ..." gives -1. The file is unlinked whether or not
// it could be opened.
int read_report_code() {
  char* path = generate_path_to_error_report(static_cast<int>(getpid()));
  if (path == nullptr) return SNAPBOT_GENERAL_ERROR;
  int code = SNAPBOT_GENERAL_ERROR;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n > 0) {
      buf[n] = '\0';
      char* end = nullptr;
      long v = std::strtol(buf, &end, 10);
      if (end != buf && v < 0 && v >= -1000000) code = static_cast<int>(v);
    }
  }
  unlink(path);
  std::free(path);
  return code;
}

// The request and the wait, with SIGUSR1 and SIGUSR2 blocked except while
// waiting (wait_mask), so that an answer that comes before the wait starts
// is not lost.
int ask_blocked(int camera, int width, int height, int quality, volatile sig_atomic_t* stop,
                const sigset_t* wait_mask) {
  // No IPC_CREAT is given, so this only finds a queue snapbot already created.
  int qid = msgget(SNAPBOT_QUEUE_KEY, 0777);
  if (qid < 0) return SNAPBOT_GENERAL_ERROR;

  SnapRequest m;
  std::memset(&m, 0, sizeof m);
  encode_mtype(&m, camera, width, height);
  m.quality = quality;
  m.pid = static_cast<int32_t>(getpid());
  m.time = dv::time_to_word(static_cast<int64_t>(std::time(nullptr)));
  // The deadline starts before the send, so time blocked in a full queue counts against the 60 s
  // wait.
  const int64_t deadline = monotonic_ms() + SNAPBOT_CLIENT_WAIT * 1000;
  // Reset before sending, so a state left over from an earlier call is never read as this call's
  // answer.
  g_answer = 1;

  // With stop already raised nothing is sent, g_answer stays 1, and the call ends with
  // GENERAL_ERROR.
  if (!*stop) {
    if (send_with_alarm(qid, &m) != 0) {
      std::fprintf(stderr,
                   "Error during sending message to snapbot! msgid: %d, mtype: %d, mgsz: %d\n", qid,
                   static_cast<int>(m.mtype), SNAPBOT_REQUEST_BODY);
      return SNAPBOT_GENERAL_ERROR;
    }
    while (g_answer == 1 && !*stop) {
      int64_t left = deadline - monotonic_ms();
      if (left <= 0) break;
      struct timespec ts = {static_cast<time_t>(left / 1000),
                            static_cast<long>((left % 1000) * 1000000)};
      // ppoll swaps in wait_mask atomically for the sleep. An answer that arrived before this
      // point is delivered at once and interrupts the sleep. Unblocking first and then sleeping
      // could lose it until the deadline.
      ppoll(nullptr, 0, &ts, wait_mask);
    }
  }
  // Outside ppoll the answers are blocked again, so one that came after the last sleep is still
  // pending and is collected here.
  take_pending_answers();

  switch (g_answer) {
    case 0:
      return SNAPBOT_NO_ERROR;
    case 1:
      std::fprintf(stderr, "Error: SIGUSR1 or SIGUSR2 signal wasn't received from snapbot.\n");
      return SNAPBOT_GENERAL_ERROR;
    case -1:
      return read_report_code();
    default:
      std::fprintf(stderr, "Fatal error: unexpected situation!\n");
      return SNAPBOT_GENERAL_ERROR;
  }
}

}  // namespace

extern "C" {

void siganswerok(int) { g_answer = 0; }
void siganswererror(int) { g_answer = -1; }

// The caller's mask is restored while the library's handlers are still installed, so an answer
// arriving in between lands on them, not on the caller's.
int ask_robot_for_jpeg(int camera, int width, int height, int quality,
                       volatile sig_atomic_t* stop) {
  if (stop == nullptr) {
    std::fprintf(stderr, "s_sigterm can't be null\n");
    return SNAPBOT_GENERAL_ERROR;
  }
  struct sigaction ok, err, old_ok, old_err;
  std::memset(&ok, 0, sizeof ok);
  sigemptyset(&ok.sa_mask);
  // The copy gives both handlers an empty mask and no SA_RESTART.
  err = ok;
  ok.sa_handler = siganswerok;
  err.sa_handler = siganswererror;
  if (sigaction(SIGUSR1, &ok, &old_ok) != 0) {
    std::fprintf(stderr, "signal(SIGUSR1,siganswerok) returned SIG_ERR\n");
    return SNAPBOT_GENERAL_ERROR;
  }
  if (sigaction(SIGUSR2, &err, &old_err) != 0) {
    std::fprintf(stderr, "signal(SIGUSR2,siganswererror) returned SIG_ERR\n");
    // Puts SIGUSR1 back, so a failed setup leaves the caller's handlers as they were.
    sigaction(SIGUSR1, &old_ok, nullptr);
    return SNAPBOT_GENERAL_ERROR;
  }
  sigset_t answers, old_mask;
  sigemptyset(&answers);
  sigaddset(&answers, SIGUSR1);
  sigaddset(&answers, SIGUSR2);
  // Blocking before the send keeps a fast answer pending instead of losing it before the wait
  // begins.
  sigprocmask(SIG_BLOCK, &answers, &old_mask);
  // The wait mask is the caller's mask minus the two answers, so signals the caller had blocked
  // stay blocked while waiting.
  sigset_t wait_mask = old_mask;
  sigdelset(&wait_mask, SIGUSR1);
  sigdelset(&wait_mask, SIGUSR2);

  int result = ask_blocked(camera, width, height, quality, stop, &wait_mask);

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR2, &old_err, nullptr);
  sigaction(SIGUSR1, &old_ok, nullptr);
  return result;
}

char* generate_path_to_cached_image(int camera, int width, int height) {
  return dup_text(dv::sys_path(cached_image_logical(camera, width, height)),
                  SNAPBOT_CACHE_PATH_SIZE);
}

char* generate_path_to_error_report(int pid) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/tmp/snapbot_error_report_to_%d", pid);
  return dup_text(dv::sys_path(buf), SNAPBOT_REPORT_PATH_SIZE);
}

// Each field is masked to its width, and larger values are cut. Camera 1 at 320x240 gives 1 + 320
// x 4 + 240 x 16384 = 3933441, and camera 5 becomes 1.
void encode_mtype(SnapRequest* msg, int camera, int width, int height) {
  const unsigned long type = (static_cast<unsigned long>(camera) & 3u) |
                             ((static_cast<unsigned long>(width) & 0xFFFu) << 2) |
                             ((static_cast<unsigned long>(height) & 0xFFFu) << 14);
  msg->mtype = static_cast<long>(type);
}

void decode_mtype(const SnapRequest* msg, int* camera, int* width, int* height) {
  const unsigned long type = static_cast<unsigned long>(msg->mtype);
  *camera = static_cast<int>(type & 3u);
  *width = static_cast<int>((type >> 2) & 0xFFFu);
  *height = static_cast<int>((type >> 14) & 0xFFFu);
}

char* get_error_string(int code) {
  static const char* const kNames[] = {
      "NO_ERROR",  "GENERAL_ERROR", "TOO_LONG_IN_QUEUE", "MAXIMUM_IMAGES_SAVED", "DRIVER_ERROR",
      "NO_SIGNAL", "CAMERA_IS_OFF", "CANT_CREATE_JPEG",  "DENIED_BY_SHEDULE"};
  char* p = static_cast<char*>(std::calloc(SNAPBOT_ERROR_TEXT_SIZE, 1));
  if (p == nullptr) return nullptr;
  // The name index is -code, valid only for 0 down to -8. For example, -3 selects
  // MAXIMUM_IMAGES_SAVED. Other codes print as the bare number.
  if (code <= 0 && code >= SNAPBOT_DENIED_BY_SHEDULE) {
    std::snprintf(p, SNAPBOT_ERROR_TEXT_SIZE, "%d: %s", code, kNames[-code]);
  } else {
    std::snprintf(p, SNAPBOT_ERROR_TEXT_SIZE, "%d", code);
  }
  return p;
}

int snapbot_open_cached_image(int camera, int width, int height) {
  std::string path = dv::sys_path(cached_image_logical(camera, width, height));
  // O_NOFOLLOW makes the open fail (ELOOP) when the last path component is a symbolic link.
  return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // extern "C"
