// The client library: the type word, the error texts, the paths, and the
// request round trip against a stand-in for snapbot (a child process on a
// private queue), including the signal handlers and the alarm the caller
// had before. The round trips need a private IPC namespace (tests/run_in_ns).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "lib/platform/sysroot.h"
#include "lib/snapbot/snapbot.h"

namespace {

// Every path of the library lies under a root of our own.
struct TestRoot {
  std::string dir;
  TestRoot() {
    char tmpl[] = "/tmp/snapbot_client_test.XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/tmp");
    setenv("DEEPVAULT_ROOT", dir.c_str(), 1);
  }
  ~TestRoot() { std::filesystem::remove_all(dir); }
};
TestRoot g_root;

bool private_ns() { return std::getenv("DEEPVAULT_PRIVATE_NS") != nullptr; }

// Each case takes an IPC namespace of its own (we are root in the user
// namespace of tests/run_in_ns), so that cases running side by side never
// meet under snapbot's key.
#define REQUIRE_OWN_IPC_NAMESPACE()                                                       \
  do {                                                                                    \
    if (!private_ns()) GTEST_SKIP() << "needs a private IPC namespace (tests/run_in_ns)"; \
    ASSERT_EQ(unshare(CLONE_NEWIPC), 0) << std::strerror(errno);                          \
  } while (0)

std::string take(char* p) {
  std::string s = p ? p : "(null)";
  std::free(p);
  return s;
}

TEST(SnapbotMtype, RoundTripsAndKeepsTheFieldWidths) {
  struct Case {
    int camera, width, height;
    long type;
    int dcamera, dwidth, dheight;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 0},
      {1, 320, 240, 1 + 320 * 4 + 240 * 16384L, 1, 320, 240},
      {3, 352, 288, 3 + 352 * 4 + 288 * 16384L, 3, 352, 288},
      {3, 4095, 4095, 0x3FFFFFFL, 3, 4095, 4095},
      {5, 4096 + 20, 4096 + 21, 1 + 20 * 4 + 21 * 16384L, 1, 20, 21},  // cut to the fields
  };
  for (const Case& c : cases) {
    SnapRequest m{};
    encode_mtype(&m, c.camera, c.width, c.height);
    EXPECT_EQ(m.mtype, c.type) << c.camera << " " << c.width << " " << c.height;
    int cam = -1, w = -1, h = -1;
    decode_mtype(&m, &cam, &w, &h);
    EXPECT_EQ(cam, c.dcamera);
    EXPECT_EQ(w, c.dwidth);
    EXPECT_EQ(h, c.dheight);
  }
}

TEST(SnapbotErrorString, NamesEveryCodeAndNumbersTheRest) {
  const std::pair<int, const char*> cases[] = {
      {0, "0: NO_ERROR"},
      {-1, "-1: GENERAL_ERROR"},
      {-2, "-2: TOO_LONG_IN_QUEUE"},
      {-3, "-3: MAXIMUM_IMAGES_SAVED"},
      {-4, "-4: DRIVER_ERROR"},
      {-5, "-5: NO_SIGNAL"},
      {-6, "-6: CAMERA_IS_OFF"},
      {-7, "-7: CANT_CREATE_JPEG"},
      {-8, "-8: DENIED_BY_SHEDULE"},
      {-9, "-9"},
      {1, "1"},
      {-2147483647 - 1, "-2147483648"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(take(get_error_string(code)), text) << code;
}

TEST(SnapbotPaths, LieUnderTheRoot) {
  EXPECT_EQ(take(generate_path_to_cached_image(0, 352, 288)), g_root.dir + "/tmp/0_352x288.jpg");
  EXPECT_EQ(take(generate_path_to_cached_image(3, 20, 20)), g_root.dir + "/tmp/3_20x20.jpg");
  EXPECT_EQ(take(generate_path_to_error_report(4711)),
            g_root.dir + "/tmp/snapbot_error_report_to_4711");
}

TEST(SnapbotAsk, RefusesANullStopFlagAndAMissingQueue) {
  EXPECT_EQ(ask_robot_for_jpeg(0, 352, 288, 75, nullptr), -1);
  REQUIRE_OWN_IPC_NAMESPACE();
  volatile sig_atomic_t stop = 0;
  EXPECT_EQ(ask_robot_for_jpeg(0, 352, 288, 75, &stop), -1);  // no snapbot queue
}

// The caller's own handlers and alarm, to see that they come back.
volatile sig_atomic_t g_caller_usr1 = 0;
volatile sig_atomic_t g_caller_alarm = 0;
void caller_usr1(int) { g_caller_usr1 = 1; }
void caller_alarm(int) { g_caller_alarm = 1; }

class SnapbotRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OWN_IPC_NAMESPACE();
    qid_ = msgget(SNAPBOT_QUEUE_KEY, IPC_CREAT | IPC_EXCL | 0777);
    ASSERT_GE(qid_, 0) << std::strerror(errno);
    signal(SIGUSR1, caller_usr1);
    signal(SIGALRM, caller_alarm);
  }
  void TearDown() override {
    if (qid_ >= 0) msgctl(qid_, IPC_RMID, nullptr);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  // A stand-in for snapbot: takes one request, checks it, writes the report
  // (for an error) and answers with sig.
  void serve_once(int sig, int code) {
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ != 0) return;
    SnapRequest m{};
    if (msgrcv(qid_, &m, SNAPBOT_REQUEST_BODY, 0, 0) != SNAPBOT_REQUEST_BODY) _exit(2);
    int cam, w, h;
    decode_mtype(&m, &cam, &w, &h);
    const int64_t age = static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(m.time);
    if (cam != 2 || w != 176 || h != 144 || m.quality != 33 || m.pid != getppid() || age < 0 ||
        age > 2) {
      _exit(3);
    }
    if (sig == SIGUSR2) {
      char* path = generate_path_to_error_report(m.pid);
      FILE* f = std::fopen(path, "w");
      if (f == nullptr) _exit(4);
      std::fprintf(f, "%d: whatever", code);
      std::fclose(f);
      std::free(path);
    }
    kill(m.pid, sig);
    _exit(0);
  }

  void expect_caller_state_back() {
    struct sigaction now;
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, caller_usr1);
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, caller_alarm);
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGUSR1));
    EXPECT_FALSE(sigismember(&mask, SIGUSR2));
  }

  int qid_ = -1;
  pid_t child_ = -1;
};

TEST_F(SnapbotRoundTrip, SuccessIsZeroAndTheCallersHandlersComeBack) {
  serve_once(SIGUSR1, 0);
  volatile sig_atomic_t stop = 0;
  alarm(100);
  EXPECT_EQ(ask_robot_for_jpeg(2, 176, 144, 33, &stop), 0);
  unsigned left = alarm(0);
  EXPECT_GE(left, 95u);
  EXPECT_LE(left, 100u);
  EXPECT_EQ(g_caller_usr1, 0);  // the answer went to the library's handler
  expect_caller_state_back();
  int status = 0;
  waitpid(child_, &status, 0);
  child_ = -1;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SnapbotRoundTrip, ErrorGivesTheReportedCodeAndRemovesTheReport) {
  const int codes[] = {-5, 7};  // a code that is not negative becomes -1
  const int want[] = {-5, -1};
  for (int i = 0; i < 2; ++i) {
    serve_once(SIGUSR2, codes[i]);
    volatile sig_atomic_t stop = 0;
    EXPECT_EQ(ask_robot_for_jpeg(2, 176, 144, 33, &stop), want[i]);
    waitpid(child_, nullptr, 0);
    child_ = -1;
    char* path = generate_path_to_error_report(static_cast<int>(getpid()));
    EXPECT_NE(access(path, F_OK), 0) << path;
    std::free(path);
    expect_caller_state_back();
  }
}

TEST_F(SnapbotRoundTrip, AFullQueueGivesUpAfterTheSendAlarmAndKeepsTheCallersAlarm) {
  // Fill the queue so that the send blocks.
  struct {
    long type;
    char body[1024];
  } filler{1, {}};
  while (msgsnd(qid_, &filler, sizeof filler.body, IPC_NOWAIT) == 0) {
  }
  volatile sig_atomic_t stop = 0;
  alarm(60);
  time_t start = std::time(nullptr);
  EXPECT_EQ(ask_robot_for_jpeg(0, 352, 288, 75, &stop), -1);
  time_t took = std::time(nullptr) - start;
  EXPECT_GE(took, SNAPBOT_SEND_TIMEOUT - 1);
  EXPECT_LE(took, SNAPBOT_SEND_TIMEOUT + 1);
  EXPECT_EQ(g_caller_alarm, 0);  // our alarm did not reach the caller's handler
  unsigned left = alarm(0);
  EXPECT_GE(left, 60u - SNAPBOT_SEND_TIMEOUT - 2);
  EXPECT_LE(left, 60u - SNAPBOT_SEND_TIMEOUT + 1);
  expect_caller_state_back();
}

TEST_F(SnapbotRoundTrip, ARaisedStopFlagSendsNothing) {
  volatile sig_atomic_t stop = 1;
  EXPECT_EQ(ask_robot_for_jpeg(0, 352, 288, 75, &stop), -1);
  struct msqid_ds ds;
  ASSERT_EQ(msgctl(qid_, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.msg_qnum, 0u);
  expect_caller_state_back();
}

}  // namespace
