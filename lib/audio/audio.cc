/*
 * Opens the mixer and the capture device through the dv::oss_* calls, then reads captured bytes in
 * whole fragments and derives loudness, block layout and coded rate for one channel of the stereo
 * capture. AudioOpen's returned handle is what AudioProc, AudioDiscard and AudioClose take.
 * AudioBlockLayout gives the count and word step that AudioCNTActiv and the block coder read from
 * word 0 (left) or word 1 (right) of what AudioProc returned.
 */
#include "lib/audio/audio.h"

#include <fcntl.h>
#include <linux/soundcard.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/devices/oss_audio.h"
#include "lib/platform/log.h"

namespace {

constexpr char kMixer[] = "/dev/mixer";
constexpr char kDsp[] = "/dev/dsp";

// Reads errno, so it must run straight after the failing open, before any other call can change
// errno.
void open_error(const char* device) {
  std::fprintf(stderr, "%s: %s\n", device, std::strerror(errno));
}

}  // namespace

int AudioOpen() {
  dv::log_msg("Opening %s\n", kMixer);
  const int mixer = dv::oss_open(kMixer, O_RDWR);
  if (mixer < 0) {
    open_error(kMixer);
    return -1;
  }
  // The result of this ioctl is not checked, so a mixer that refuses the source still lets the
  // capture device open.
  int source = SOUND_MASK_LINE;  // 64: record from the line input
  dv::oss_ioctl(mixer, SOUND_MIXER_WRITE_RECSRC, &source);
  dv::oss_close(mixer);

  dv::log_msg("Opening %s\n", kDsp);
  const int dsp = dv::oss_open(kDsp, O_RDWR);
  if (dsp < 0) {
    open_error(kDsp);
    return -1;
  }
  int format = AFMT_S16_LE;
  // The driver writes back the format it chose, so the call can succeed and still leave a
  // different format; only the exact one is accepted.
  if (dv::oss_ioctl(dsp, SNDCTL_DSP_SETFMT, &format) < 0 || format != AFMT_S16_LE) {
    dv::log_msg("Unable to set the sample size");
    dv::oss_close(dsp);
    return -1;
  }
  int stereo = 1;
  if (dv::oss_ioctl(dsp, SNDCTL_DSP_STEREO, &stereo) < 0 || stereo != 1) {
    dv::log_msg("Unable to set mono/stereo");
    dv::oss_close(dsp);
    return -1;
  }
  int speed = AUDIO_RATE;
  // The driver may adjust the speed in place; the adjusted value is logged, not rejected.
  if (dv::oss_ioctl(dsp, SNDCTL_DSP_SPEED, &speed) < 0) {
    dv::log_msg("Unable to set audio speed");
    dv::oss_close(dsp);
    return -1;
  }
  dv::log_msg("AudioRate = %u\n", static_cast<unsigned>(speed));
  return dsp;
}

int AudioProc(int handle, uint8_t* buffer, size_t capacity) {
  // A handle of 0 counts as no handle, as in AudioClose.
  if (handle <= 0 || !buffer) return -1;
  audio_buf_info info{};
  if (dv::oss_ioctl(handle, SNDCTL_DSP_GETISPACE, &info) < 0) return -1;
  // Fewer than 3 fragments would leave at most one to read after keeping one behind.
  if (info.fragments < 3 || info.fragsize <= 0) return 0;
  const size_t frag = static_cast<size_t>(info.fragsize);
  // Leave one fragment in the device; keep a pass within 65536 bytes.
  size_t count = static_cast<size_t>(info.fragments - 1);
  // Example: 15 x 8192 = 122880 is over the cap, so 65536 / 8192 = 8 fragments; 127 x 1024 gives
  // 64.
  if (count * frag > 65535) count = AUDIO_READ_MAX / frag;
  const size_t room = capacity < AUDIO_READ_MAX ? capacity : AUDIO_READ_MAX;
  // Example: capacity 10000 with 4096-byte fragments allows 2 fragments, 8192 bytes.
  if (count * frag > room) count = room / frag;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const ssize_t r = dv::oss_read(handle, buffer + total, frag);
    if (r < 0) {
      // An error after some data has arrived still returns that data.
      if (total == 0) return -1;
      break;
    }
    total += static_cast<size_t>(r);
    if (static_cast<size_t>(r) != frag) {
      // The device had less than it announced: keep what came and stop, so
      // that later reads cannot land in the middle of a sample frame.
      dv::log_msg("sound - read != a_info.fragsize");
      break;
    }
  }
  // Rounds down to whole 4-byte stereo frames (two 16-bit samples); 4098 bytes would give 4096.
  return static_cast<int>(total - total % 4);
}

int AudioDiscard(int handle, int bytes) {
  if (handle <= 0 || bytes < 0) return -1;
  // A single read can return fewer bytes than asked; the count actually read is returned.
  std::vector<uint8_t> sink(static_cast<size_t>(bytes));
  const ssize_t r = dv::oss_read(handle, sink.data(), sink.size());
  return r < 0 ? -1 : static_cast<int>(r);
}

void AudioClose(int handle) {
  if (handle <= 0) return;
  // The reset drops whatever capture is pending before the handle is closed.
  dv::oss_ioctl(handle, SNDCTL_DSP_RESET, nullptr);
  dv::oss_close(handle);
}

int AudioCNTActiv(const int16_t* first, int count, int step) {
  if (!first || count <= 0 || step < 1) return 0;
  uint64_t sum = 0;
  const size_t stride = static_cast<size_t>(step);
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    const int v = first[i * stride];
    sum += static_cast<uint64_t>(v < 0 ? -v : v);
  }
  // Eight full-scale samples sum to 8 x 32768 = 2^18 and give level 1; seven give 0.
  sum >>= 18;
  return sum > 63 ? 63 : static_cast<int>(sum);
}

void AudioBlockLayout(int bytes, int divisor, int stereo, int* count, int* step) {
  *step = 2 * (divisor > 0 ? divisor : 1);
  const int words = bytes / 2;
  // Fewer than 2 words leaves nothing for the right channel, which starts at word 1.
  if (words < 2 || divisor <= 0) {
    *count = 0;
    return;
  }
  int n = words / divisor;
  if (!stereo) n /= 2;
  // Example: 61440 bytes are 30720 words; with step 2, fits is 30718 / 2 + 1 = 15360, so a stereo
  // count of 30720 is cut to 15360.
  const int fits = (words - 2) / *step + 1;  // last word read: 1 + (n - 1) * step
  *count = n < fits ? n : fits;
}

uint32_t AudioCodedRate(long rate) {
  if (rate <= 0 || rate > AUDIO_RATE) return 0;
  // Integer division drops the fraction: 8000 gives divisor 22050 / 8000 = 2 and rate 22050 / 2 =
  // 11025; 22050 gives 22050.
  return AUDIO_RATE / (AUDIO_RATE / static_cast<uint32_t>(rate));
}
