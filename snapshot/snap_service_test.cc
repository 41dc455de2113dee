// snapbot's handling of requests against a scripted world: every refusal
// and its code, who gets a signal and who never does, the cache, the
// report files and the pictures in the temporary folder.
#include "snapshot/snap_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/devices/zarn3.h"

namespace snapbot {
namespace {

namespace fs = std::filesystem;

// The library's paths lie under a root of our own.
struct TestRoot {
  std::string dir;
  TestRoot() {
    char tmpl[] = "/tmp/snap_service_test.XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/tmp");
    setenv("DEEPVAULT_ROOT", dir.c_str(), 1);
  }
  ~TestRoot() { fs::remove_all(dir); }
};
TestRoot g_root;

constexpr int64_t kNow = 1800000000;
constexpr int kPid = 4242;

struct World {
  int64_t now = kNow;
  std::vector<int> alive{kPid, kPid + 1, kPid + 2};
  std::vector<std::pair<int, int>> signals;  // (pid, signal)
  bool allowed = true;
  int grab_result = kGrabOk;
  bool stalled = false;
  int grabs = 0;
  int picture_height = 288;
  std::deque<SnapRequest> waiting;
};

int64_t w_now(void* c) { return static_cast<World*>(c)->now; }
bool w_alive(void* c, int pid) {
  for (int p : static_cast<World*>(c)->alive)
    if (p == pid) return true;
  return false;
}
int w_signal(void* c, int pid, int sig) {
  static_cast<World*>(c)->signals.push_back({pid, sig});
  return 0;
}
bool w_allowed(void* c, int64_t) { return static_cast<World*>(c)->allowed; }
int w_grab(void* c, int, Grabbed* out, bool* stalled) {
  World* w = static_cast<World*>(c);
  ++w->grabs;
  *stalled = w->stalled;
  if (w->grab_result != kGrabOk) return w->grab_result;
  out->width = 704;
  out->height = w->picture_height;
  out->pixels.assign(dv::yuv420_size(704, w->picture_height), 128);
  return kGrabOk;
}
bool w_take(void* c, long mtype, SnapRequest* out) {
  World* w = static_cast<World*>(c);
  for (auto it = w->waiting.begin(); it != w->waiting.end(); ++it) {
    if (it->mtype == mtype) {
      *out = *it;
      w->waiting.erase(it);
      return true;
    }
  }
  return false;
}

SnapRequest request(int camera, int width, int height, int quality = 75, int pid = kPid,
                    int64_t time = kNow) {
  SnapRequest m{};
  encode_mtype(&m, camera, width, height);
  m.quality = quality;
  m.pid = pid;
  m.time = static_cast<uint32_t>(time);
  return m;
}

std::string tmp(const std::string& name) { return g_root.dir + "/tmp/" + name; }

std::string read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SnapService : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& e : fs::directory_iterator(g_root.dir + "/tmp")) fs::remove_all(e.path());
    service_init(&s_, {w_now, w_alive, w_signal, w_allowed, w_grab, w_take, &w_}, true);
  }
  void handle(const SnapRequest& m, size_t bytes = SNAPBOT_REQUEST_BODY) {
    service_handle(&s_, m, bytes);
  }
  std::vector<std::pair<int, int>> take_signals() {
    auto s = w_.signals;
    w_.signals.clear();
    return s;
  }
  World w_;
  Service s_;
};

using Signals = std::vector<std::pair<int, int>>;

TEST_F(SnapService, APictureIsMadeAndAnswered) {
  handle(request(1, 320, 240));
  EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR1}}));
  std::string jpeg = read(tmp("1_320x240.jpg"));
  ASSERT_GT(jpeg.size(), 607u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // The frame header (after SOI, APP0 and DQT) gives the coded size: 320 x
  // 240, the request's rounded up to 16.
  EXPECT_EQ(jpeg.substr(154, 2), "\xFF\xC0");
  EXPECT_EQ(jpeg.substr(159, 4), std::string("\x00\xF0\x01\x40", 4));
}

TEST_F(SnapService, RefusalsAndTheirCodes) {
  struct Case {
    const char* what;
    SnapRequest m;
    bool allowed;
    int grab;
    bool stalled;
    const char* report;
  };
  const Case cases[] = {
      {"too old", request(0, 352, 288, 75, kPid, kNow - 30), true, kGrabOk, false,
       "-2: TOO_LONG_IN_QUEUE"},
      {"from the future", request(0, 352, 288, 75, kPid, kNow + 21), true, kGrabOk, false,
       "-2: TOO_LONG_IN_QUEUE"},
      {"schedule", request(0, 352, 288), false, kGrabOk, false, "-8: DENIED_BY_SHEDULE"},
      {"width", request(0, 400, 300), true, kGrabOk, false, "-1: GENERAL_ERROR"},
      {"height", request(0, 352, 19), true, kGrabOk, false, "-1: GENERAL_ERROR"},
      {"quality", request(0, 352, 288, 0), true, kGrabOk, false, "-1: GENERAL_ERROR"},
      {"quality high", request(0, 352, 288, 101), true, kGrabOk, false, "-1: GENERAL_ERROR"},
      {"camera off", request(2, 352, 288), true, kGrabNotCaptured, false, "-6: CAMERA_IS_OFF"},
      {"no signal", request(2, 352, 288), true, kGrabNoSignal, false, "-5: NO_SIGNAL"},
      {"stalled", request(2, 352, 288), true, kGrabFailed, true, "-4: DRIVER_ERROR"},
      {"driver", request(2, 352, 288), true, kGrabFailed, false, "-4: DRIVER_ERROR"},
  };
  for (const Case& c : cases) {
    w_.allowed = c.allowed;
    w_.grab_result = c.grab;
    w_.stalled = c.stalled;
    w_.grabs = 0;
    handle(c.m);
    EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR2}})) << c.what;
    EXPECT_EQ(read(tmp("snapbot_error_report_to_4242")), c.report) << c.what;
    if (c.grab == kGrabOk) {
      EXPECT_EQ(w_.grabs, 0) << c.what << ": the driver was asked";
    }
  }
}

TEST_F(SnapService, AShortRequestIsMalformed) {
  SnapRequest cut = request(0, 352, 288);
  cut.time = 0;  // what did not arrive reads as zero
  handle(cut, 8);
  EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR2}}));
  EXPECT_EQ(read(tmp("snapbot_error_report_to_4242")), "-1: GENERAL_ERROR");
}

TEST_F(SnapService, NobodyToAnswerGetsNoSignal) {
  const int pids[] = {0, -1, -4242, 1, 999999};  // the last one names no process
  for (int pid : pids) {
    handle(request(0, 352, 288, 75, pid));
    handle(request(0, 400, 300, 75, pid));  // also a refusal
  }
  EXPECT_TRUE(take_signals().empty());
  EXPECT_EQ(w_.grabs, 0);
  EXPECT_FALSE(fs::exists(tmp("snapbot_error_report_to_0")));
}

TEST_F(SnapService, AClientThatGaveUpIsNotAnswered) {
  handle(request(0, 352, 288, 75, kPid, kNow - SNAPBOT_CLIENT_WAIT));
  handle(request(0, 400, 300, 75, kPid, kNow - SNAPBOT_CLIENT_WAIT + 1));
  EXPECT_TRUE(take_signals().empty());
  EXPECT_EQ(w_.grabs, 0);
}

TEST_F(SnapService, ThePictureIsReusedWithinTwoSecondsAndRenewedAfter) {
  handle(request(1, 320, 240));
  handle(request(1, 320, 240, 75, kPid + 1));
  EXPECT_EQ(w_.grabs, 1);
  w_.now += 2;
  handle(request(1, 320, 240, 75, kPid, w_.now));
  EXPECT_EQ(w_.grabs, 2);
  EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR1}, {kPid + 1, SIGUSR1}, {kPid, SIGUSR1}}));
}

TEST_F(SnapService, NoCacheMakesEveryPictureAfresh) {
  s_.reuse = false;
  handle(request(1, 320, 240));
  handle(request(1, 320, 240));
  EXPECT_EQ(w_.grabs, 2);
  // Nor does a waiting equal request share it: it may have come after the
  // picture was made.
  w_.waiting = {request(1, 320, 240, 75, kPid + 1)};
  handle(request(1, 320, 240));
  EXPECT_EQ(w_.grabs, 3);
  EXPECT_EQ(w_.waiting.size(), 1u);
}

TEST_F(SnapService, EqualWaitingRequestsShareThePictureOthersWait) {
  w_.waiting = {request(1, 320, 240, 75, kPid + 1), request(2, 320, 240, 75, kPid + 2),
                request(1, 320, 240, 75, 0), request(1, 320, 240, 75, kPid + 2)};
  handle(request(1, 320, 240));
  EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR1}, {kPid + 1, SIGUSR1}, {kPid + 2, SIGUSR1}}));
  ASSERT_EQ(w_.waiting.size(), 1u);  // the other camera's request stays queued
  EXPECT_EQ(w_.grabs, 1);
}

TEST_F(SnapService, SixteenSizesFillTheCacheAndAnErrorClearsIt) {
  for (int i = 0; i < kCacheSlots; ++i) handle(request(0, 20 + i, 20));
  EXPECT_TRUE(fs::exists(tmp("0_20x20.jpg")));
  take_signals();
  handle(request(0, 100, 100));
  EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR2}}));
  EXPECT_EQ(read(tmp("snapbot_error_report_to_4242")), "-3: MAXIMUM_IMAGES_SAVED");
  // The error answer freed every slot; once the grace is over, every file
  // they held is gone.
  service_sweep(&s_, kNow + kGraceSeconds);
  for (int i = 0; i < kCacheSlots; ++i) {
    EXPECT_FALSE(fs::exists(tmp("0_" + std::to_string(20 + i) + "x20.jpg"))) << i;
  }
  handle(request(0, 100, 100));
  EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR1}}));
}

// However young a picture is, a refusal takes its file along once the
// grace is over (the file of a client answered a moment before stays until
// then): no file outlives its slot by more than the grace.
TEST_F(SnapService, AnErrorAnswerRemovesEvenAPictureJustMadeAfterItsGrace) {
  struct Case {
    const char* what;
    SnapRequest refused;
    bool denied;
  };
  const Case cases[] = {
      {"width below the limit", request(0, 10, 48), false},
      {"width above the limit", request(0, 400, 300), false},
      {"request too old", request(0, 48, 48, 75, kPid, kNow - 25), false},
      {"hour denied", request(0, 48, 48), true},
  };
  for (const Case& c : cases) {
    SetUp();
    w_.allowed = true;
    handle(request(0, 48, 48));
    ASSERT_TRUE(fs::exists(tmp("0_48x48.jpg"))) << c.what;
    w_.allowed = !c.denied;
    handle(c.refused);
    EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR1}, {kPid, SIGUSR2}})) << c.what;
    EXPECT_TRUE(fs::exists(tmp("0_48x48.jpg"))) << c.what;  // its client may still open it
    EXPECT_TRUE(service_sweep(&s_, kNow + kGraceSeconds - 1)) << c.what;
    EXPECT_TRUE(fs::exists(tmp("0_48x48.jpg"))) << c.what;
    EXPECT_FALSE(service_sweep(&s_, kNow + kGraceSeconds)) << c.what;
    EXPECT_FALSE(fs::exists(tmp("0_48x48.jpg"))) << c.what;
  }
  w_.allowed = true;
  const int grabs = w_.grabs;
  handle(request(0, 48, 48));  // not reused: the error started the cache afresh
  EXPECT_EQ(w_.grabs, grabs + 1);
  EXPECT_TRUE(fs::exists(tmp("0_48x48.jpg")));
}

// A picture made anew during the grace of its old file is not taken along
// when that grace ends; a clock set back does not stretch the grace; the
// stop removes what still waits; and a flood of refusals keeps only a
// bounded number of files waiting.
TEST_F(SnapService, FilesWaitingForRemoval) {
  handle(request(0, 48, 48));
  handle(request(1, 48, 48));
  handle(request(0, 10, 48));  // refused: both files wait
  w_.now += 1;
  handle(request(0, 48, 48, 75, kPid, w_.now));  // made anew, no longer waiting
  EXPECT_FALSE(service_sweep(&s_, kNow + kGraceSeconds));
  EXPECT_TRUE(fs::exists(tmp("0_48x48.jpg")));
  EXPECT_FALSE(fs::exists(tmp("1_48x48.jpg")));

  handle(request(2, 48, 48, 75, kPid, w_.now));
  handle(request(0, 10, 48, 75, kPid, w_.now));
  EXPECT_FALSE(service_sweep(&s_, w_.now - 3600));  // clock set back an hour
  EXPECT_FALSE(fs::exists(tmp("2_48x48.jpg")));
  EXPECT_FALSE(fs::exists(tmp("0_48x48.jpg")));

  SetUp();
  w_.now = kNow;
  handle(request(3, 48, 48));
  handle(request(0, 10, 48));
  service_forget_all(&s_);
  EXPECT_FALSE(fs::exists(tmp("3_48x48.jpg")));
  EXPECT_TRUE(s_.doomed.empty());

  SetUp();
  for (int i = 0; i < 40; ++i) {
    handle(request(i % 4, 32 + 16 * (i / 4), 48));
    handle(request(0, 10, 48));
  }
  EXPECT_LE(s_.doomed.size(), kMaxDoomed);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(g_root.dir + "/tmp")) {
    files += e.path().extension() == ".jpg";
  }
  EXPECT_EQ(files, s_.doomed.size());
}

TEST_F(SnapService, PicturesExpireAfter21Seconds) {
  handle(request(0, 20, 20));
  w_.now += 21;
  handle(request(1, 20, 20, 75, kPid, w_.now));
  EXPECT_FALSE(fs::exists(tmp("0_20x20.jpg")));
  EXPECT_TRUE(fs::exists(tmp("1_20x20.jpg")));
}

TEST_F(SnapService, A240LinePictureIsScaledWithinItself) {
  w_.picture_height = 240;
  handle(request(3, 352, 288));
  EXPECT_EQ(take_signals(), (Signals{{kPid, SIGUSR1}}));
}

}  // namespace
}  // namespace snapbot
