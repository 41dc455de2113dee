// The simulated capture driver: what capture_open() gives when the resolved
// /dev/tvp5150 is not a character device (on the development host, in tests
// and in the demo).
//
// Timing. The driver runs PAL (25 pictures per second) or NTSC (30). Time is
// cut into slot periods of 1/25 s or 1/30 s counted from the UNIX epoch on
// the wall clock: period n ("frame number n") starts at n / rate seconds and
// belongs to slot n % 4. The picture of period n comes from the camera of its
// slot (CAP_SET_SLOT), or from the main camera (CAP_SET_MAIN) when the slot
// has none, or from nobody. So one camera as main camera gets every period
// and slots A,B,A,B give each camera half of them. A main camera together
// with slot cameras (the two-camera automatic mode) keeps every period, and
// each slot camera's picture comes besides it, half a period later, in its
// slot's periods: A at the full rate, B at a quarter of it. The periods are
// then counted on a grid of half periods (grid step m, frame period m / 2);
// everything below that says "period" means a grid step. CAP_GET_FRAME blocks until the next picture is
// due and returns it; a caller that falls more than kCapSimBuffers pictures
// behind loses the oldest (FramesLost). The time delta of the result word is
// the milliseconds between this picture's period and the previous delivered
// one's (at most 0x7FFF, so the word stays non-negative).
//
// Pictures. The picture of (camera, n) is a deterministic function of the
// two and of the settings: a still scene per camera (sky, houses, textured
// ground, the camera number in the corner) with a ball that moves from
// period to period and light noise that changes every period. Two processes
// with the same settings therefore see the same picture for the same period
// without sharing anything. Picture i of the mapped area holds the picture of
// some period n with i = n % kCapSimBuffers; the area of each process is its
// own memory and is written when a request returns that index.
//
// Several processes. The process that programs the driver (standard, main,
// slots, start/stop) publishes that programming in the state file
// "<device path>.state" (below); CAP_GET_LATEST and the standard in other
// processes follow it, so snapbot sees what camtap set up. When no live
// process has programmed the driver, every camera listed in free_run counts
// as captured in every period (snapbot can run alone).
//
// Settings file: the regular file at the device path (its keys and their
// meaning: capture_sim_settings.h), re-read whenever its modification time,
// size or inode changes (checked at every CAP_GET_FRAME and CAP_GET_LATEST),
// so a test can pull a camera's signal or start motion while the driver
// runs. A file longer than 64 KiB is read up to there (logged).
//
// State file "<device path>.state", written (temporary file, then rename) by
// the process that programs the driver after every programming request and
// removed when it closes the device; readers ignore it when its process is
// gone:
//   pid=<process id>
//   standard=pal|ntsc
//   main=<camera or -1>
//   slots=<s0>,<s1>,<s2>,<s3>     (camera or -1 each)
//   started=0|1
//
// Request handling besides the table of capture_device.h: CAP_GET_FRAME
// fails with EAGAIN when the capture is not started or no camera is
// programmed; CAP_GET_LATEST gives -1 with errno EPERM for a camera that is
// not captured (what a kernel driver's -1 looks like to the caller);
// CAP_GET_LATEST and CAP_SET_* refuse cameras and slots outside 0..3 with
// EINVAL; pointer requests with a null pointer fail with EFAULT;
// unknown requests fail with ENOTTY. CAP_GET_BUFSIZE reports kCapSimBuffers
// PAL pictures; the width is always 704, the height 288 (PAL) or 240 (NTSC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/devices/capture_device.h"
#include "lib/devices/capture_sim_settings.h"

namespace dv {

inline constexpr int kCapSimBuffers =
    7;  // odd: a camera's consecutive pictures never share an index
inline constexpr int kCapSimWidth = 704;
inline constexpr int kCapSimPalHeight = 288;
inline constexpr int kCapSimNtscHeight = 240;

// The simulator's clock. now_ns: wall-clock nanoseconds since the epoch.
// sleep_until_ns: returns 0 once that time has come, or -1 with errno (EINTR
// when a signal arrived). Tests install a virtual clock through this seam.
struct CapSimClock {
  int64_t (*now_ns)(void* ctx);
  int (*sleep_until_ns)(void* ctx, int64_t t_ns);
  void* ctx;
};

// The real clock (CLOCK_REALTIME; sleeps end early with EINTR on a signal).
const CapSimClock* capsim_real_clock();

// Opens a simulator whose settings file is settings_path (a resolved path; it
// need not exist). clock: nullptr = the real clock; the pointer must stay
// valid while the simulator is open. Returns nullptr with errno on failure
// (see capture_open).
CaptureSim* capsim_open(const std::string& settings_path, const CapSimClock* clock);

// Keeps this simulator's programming to itself: it never writes the state
// file (tools that only draw pictures).
void capsim_keep_private(CaptureSim* sim);

// One request: arg is the int value or the int* of capture_ioctl.
int capsim_request(CaptureSim* sim, unsigned long request, uintptr_t arg);

// The picture area (kCapSimBuffers PAL pictures) and its length.
uint8_t* capsim_area(CaptureSim* sim, size_t* length);

void capsim_close(CaptureSim* sim);

// Draws the picture camera (0..3) would deliver in period n with the current
// settings and standard into out (width * height * 3/2 bytes, ZARN3), and
// tells whether the camera has a signal. For tools and tests. Returns 0, or
// -1 for a bad camera.
int capsim_picture(CaptureSim* sim, int camera, int64_t n, uint8_t* out, bool* signal);

// Current picture size of the simulator (follows the effective standard).
void capsim_picture_size(CaptureSim* sim, int* width, int* height);

}  // namespace dv
