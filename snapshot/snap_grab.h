// Taking the newest picture of a camera from the capture driver: ask for the
// camera's newest buffer, then wait until a newer one arrives (so the picture
// is not one the driver may be writing over), and copy it out.
#pragma once

#include <csignal>
#include <cstdint>
#include <vector>

#include "lib/devices/capture_device.h"

namespace snapbot {

enum GrabResult {
  kGrabOk = 0,
  kGrabNotCaptured = -1,  // camera is not captured
  kGrabNoSignal = -2,     // camera has no signal
  kGrabFailed = -3,       // driver failure, no new picture in time, or stopped
};

// How long to wait between two looks at the newest index, and how long a
// camera may go without a new picture before it is given up.
inline constexpr int kPollMs = 40;
inline constexpr int kGiveUpMs = 2000;

// The driver as the grab sees it; the real one is capture_ioctl on a device.
struct LatestSource {
  int (*latest)(void* ctx, int camera);  // CAP_GET_LATEST
  void (*sleep_ms)(void* ctx, int ms);
  int64_t (*now_ms)(void* ctx);
  void* ctx;
};

// Waits for a picture newer than the one the first look finds. Returns its
// buffer index (>= 0) or a GrabResult. *stalled tells whether the failure
// was a camera that delivered nothing new for kGiveUpMs.
int wait_for_new_index(const LatestSource& src, int camera, const volatile sig_atomic_t* stop,
                       bool* stalled);

struct Grabbed {
  std::vector<uint8_t> pixels;  // ZARN3, width x height
  int width = 0;
  int height = 0;
};

// The whole grab on an open device: sizes, mapping, newest picture, copy.
// Returns a GrabResult; on kGrabOk *out holds the picture.
int grab_picture(dv::CaptureDevice* dev, int camera, const volatile sig_atomic_t* stop,
                 Grabbed* out, bool* stalled);

}  // namespace snapbot
