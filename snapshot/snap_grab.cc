/*
 * Joins the capture driver to the loop that waits for a new picture, then copies the chosen buffer
 * out of the driver's mapped area. grab_picture asks the device for the area size and the picture
 * size, maps the area, and builds a LatestSource whose callbacks call the device, the monotonic
 * clock and nanosleep. wait_for_new_index sees only those callbacks, so it can also run against a
 * scripted driver. Once the area is mapped it is unmapped on every path, and classify turns the
 * driver's special answers into GrabResult codes before any index is used.
 */
#include "snapshot/snap_grab.h"

#include <time.h>

#include <cstring>
#include <new>

#include "lib/devices/zarn3.h"
#include "lib/platform/log.h"

namespace snapbot {
namespace {

struct DeviceCtx {
  dv::CaptureDevice* dev;
};

int device_latest(void* ctx, int camera) {
  return dv::capture_ioctl(static_cast<DeviceCtx*>(ctx)->dev, CAP_GET_LATEST, camera);
}

void real_sleep_ms(void*, int ms) {
  // 40 ms gives 0 s and 40,000,000 ns; ms % 1000 keeps tv_nsec below one second.
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);  // a stop signal ends it early
}

int64_t real_now_ms(void*) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int classify(int index) {
  if (index == CAP_LATEST_NOT_CAPTURED) return kGrabNotCaptured;
  if (index == CAP_LATEST_NO_SIGNAL) return kGrabNoSignal;
  // Any other negative answer is a driver failure; answers of zero and above are buffer indexes.
  if (index < 0) return kGrabFailed;
  return index;
}

}  // namespace

int wait_for_new_index(const LatestSource& src, int camera, const volatile sig_atomic_t* stop,
                       bool* stalled) {
  *stalled = false;
  const int first = classify(src.latest(src.ctx, camera));
  // A camera that is not captured or has no signal is reported at once, without waiting.
  if (first < 0) return first;
  const int64_t give_up = src.now_ms(src.ctx) + kGiveUpMs;
  for (;;) {
    if (stop != nullptr && *stop) return kGrabFailed;
    // The deadline counts from the first look; with 40 ms sleeps, 50 more looks fit before the
    // 2000 ms mark.
    if (src.now_ms(src.ctx) >= give_up) {
      *stalled = true;
      return kGrabFailed;
    }
    src.sleep_ms(src.ctx, kPollMs);
    // Checking again after the sleep lets a stop during the sleep end the wait without another
    // driver call.
    if (stop != nullptr && *stop) return kGrabFailed;
    const int now = classify(src.latest(src.ctx, camera));
    if (now < 0) return now;  // the camera went away while we waited
    // Any different index counts as newer, including a wrap to a lower one, such as 6 followed by
    // 0.
    if (now != first) return now;
  }
}

int grab_picture(dv::CaptureDevice* dev, int camera, const volatile sig_atomic_t* stop,
                 Grabbed* out, bool* stalled) {
  *stalled = false;
  int area_size = 0;
  if (dv::capture_ioctl(dev, CAP_GET_BUFSIZE, &area_size) != 0 || area_size <= 0) {
    return kGrabFailed;
  }
  const int width = dv::capture_ioctl(dev, CAP_GET_WIDTH, 0);
  const int height = dv::capture_ioctl(dev, CAP_GET_HEIGHT, 0);
  if (!dv::zarn3_size_ok(width, height)) return kGrabFailed;
  const size_t picture = dv::yuv420_size(width, height);
  void* area = dv::capture_mmap(dev, static_cast<size_t>(area_size));
  if (area == nullptr) return kGrabFailed;

  DeviceCtx ctx{dev};
  LatestSource src{device_latest, real_sleep_ms, real_now_ms, &ctx};
  int result = wait_for_new_index(src, camera, stop, stalled);
  if (result >= 0) {
    const size_t index = static_cast<size_t>(result);
    // A driver index past the mapped area would read outside it.
    if ((index + 1) * picture > static_cast<size_t>(area_size)) {
      result = kGrabFailed;
    } else {
      try {
        // assign may throw bad_alloc; catching it here keeps the unmap below reachable.
        out->pixels.assign(static_cast<const uint8_t*>(area) + index * picture,
                           static_cast<const uint8_t*>(area) + (index + 1) * picture);
        out->width = width;
        out->height = height;
        result = kGrabOk;
      } catch (const std::bad_alloc&) {
        dv::log_msg("Not enough memory for YUV!");
        result = kGrabFailed;
      }
    }
  }
  dv::capture_munmap(dev, area, static_cast<size_t>(area_size));
  return result;
}

}  // namespace snapbot
