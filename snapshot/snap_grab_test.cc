// Waiting for a new picture: the first newer index is taken, a camera that
// goes away while we wait is reported as such, and a camera that delivers
// nothing new is given up after kGiveUpMs instead of waited for for ever.
#include "snapshot/snap_grab.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/devices/capture_sim.h"
#include "lib/devices/zarn3.h"

namespace snapbot {
namespace {

// A driver that answers from a script (the last answer repeats) on a clock
// that only moves when we sleep.
struct Script {
  std::vector<int> answers;
  size_t next = 0;
  int64_t now = 0;
  int asked = 0;
};

int script_latest(void* ctx, int) {
  Script* s = static_cast<Script*>(ctx);
  ++s->asked;
  int v = s->answers[s->next < s->answers.size() ? s->next : s->answers.size() - 1];
  ++s->next;
  return v;
}
void script_sleep(void* ctx, int ms) { static_cast<Script*>(ctx)->now += ms; }
int64_t script_now(void* ctx) { return static_cast<Script*>(ctx)->now; }

TEST(SnapGrab, WaitsForANewerIndex) {
  struct Case {
    std::vector<int> answers;
    int want;
    bool stalled;
  };
  const Case cases[] = {
      {{3, 3, 3, 4}, 4, false},
      {{6, 0}, 0, false},
      {{-1}, kGrabNotCaptured, false},
      {{255}, kGrabNoSignal, false},
      {{2, 2, 255}, kGrabNoSignal, false},  // pulled while we waited
      {{2, -1}, kGrabNotCaptured, false},
      {{5}, kGrabFailed, true},  // nothing new ever
      {{-7}, kGrabFailed, false},
  };
  for (const Case& c : cases) {
    Script s{c.answers};
    LatestSource src{script_latest, script_sleep, script_now, &s};
    bool stalled = false;
    EXPECT_EQ(wait_for_new_index(src, 1, nullptr, &stalled), c.want) << c.answers.size();
    EXPECT_EQ(stalled, c.stalled);
    if (c.stalled) {
      EXPECT_GE(s.now, kGiveUpMs);
      EXPECT_LE(s.now, kGiveUpMs + kPollMs);
    }
  }
}

TEST(SnapGrab, AStopEndsTheWait) {
  Script s{{5}};
  LatestSource src{script_latest, script_sleep, script_now, &s};
  volatile sig_atomic_t stop = 1;
  bool stalled = true;
  EXPECT_EQ(wait_for_new_index(src, 0, &stop, &stalled), kGrabFailed);
  EXPECT_FALSE(stalled);
  EXPECT_EQ(s.asked, 1);
}

TEST(SnapGrab, TakesTheSimulatorsPictureOfThatCamera) {
  char dir[] = "/tmp/snap_grab_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string settings = std::string(dir) + "/tvp5150";
  {
    FILE* f = std::fopen(settings.c_str(), "w");
    std::fputs("cam2.motion=off\ncam3.signal=0\nfree_run=1,2,3\n", f);
    std::fclose(f);
  }
  dv::CaptureDevice dev;
  dev.sim = dv::capsim_open(settings, nullptr);
  ASSERT_NE(dev.sim, nullptr);
  Grabbed g;
  bool stalled = false;
  ASSERT_EQ(grab_picture(&dev, 2, nullptr, &g, &stalled), kGrabOk);
  EXPECT_EQ(g.width, 704);
  EXPECT_EQ(g.height, 288);
  ASSERT_EQ(g.pixels.size(), dv::yuv420_size(704, 288));
  // Camera 2 with a resting ball: the picture is the simulator's own, up to
  // the light noise of its period.
  std::vector<uint8_t> own(g.pixels.size());
  bool signal = false;
  ASSERT_EQ(dv::capsim_picture(dev.sim, 2, 0, own.data(), &signal), 0);
  EXPECT_TRUE(signal);
  double err = 0;
  for (size_t i = 0; i < own.size(); ++i) err += std::abs(int(own[i]) - int(g.pixels[i]));
  EXPECT_LT(err / own.size(), 4.0);
  EXPECT_EQ(grab_picture(&dev, 3, nullptr, &g, &stalled), kGrabNoSignal);
  EXPECT_EQ(grab_picture(&dev, 0, nullptr, &g, &stalled), kGrabNotCaptured);
  dv::capture_close(&dev);
  std::remove(settings.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace snapbot
