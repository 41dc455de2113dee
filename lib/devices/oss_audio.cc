/*
 * Implements the OSS open/ioctl/read/close calls, sending each handle either to the kernel or to
 * an in-process simulator. oss_open_path picks the backend by whether the resolved path is a
 * character device. The simulator parses the settings file at that path, decodes a WAV file if
 * asked, and registers a SimDevice in a process-wide map keyed by an eventfd handle. oss_ioctl,
 * oss_read and oss_close look a handle up in that map first and fall back to the system calls when
 * it is absent. Simulated reads pace frames against CLOCK_MONOTONIC from the first read and
 * compute each sample on demand from the settings.
 */
#include "lib/devices/oss_audio.h"

#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "lib/devices/sim_settings.h"
#include "lib/platform/sysroot.h"

namespace dv {

namespace {

// ---------------------------------------------------------------------------
// Settings

// 64-bit on every board: a 32-bit long could not hold a seed above 2^31.
bool parse_int(std::string_view text, int64_t lo, int64_t hi, int64_t* out) {
  // An empty string would leave end at the terminator and pass as 0, so it is refused first.
  if (text.empty()) return false;
  const std::string v(text);
  char* end = nullptr;
  // Cleared so that an ERANGE from an out-of-range number such as "99999999999999999999" can be
  // told apart.
  errno = 0;
  const long long x = std::strtoll(v.c_str(), &end, 10);
  // A trailing character, as in "12a", leaves end short of the terminator and refuses the value.
  if (errno != 0 || *end != '\0' || x < lo || x > hi) return false;
  *out = x;
  return true;
}

bool parse_double(std::string_view text, double lo, double hi, double* out) {
  if (text.empty()) return false;
  const std::string v(text);
  char* end = nullptr;
  const double x = std::strtod(v.c_str(), &end);
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too.
  if (*end != '\0' || !(x >= lo && x <= hi)) return false;
  *out = x;
  return true;
}

// An integer key within [lo, hi] stored as T.
template <typename T>
SimKey take_int(std::string_view value, int64_t lo, int64_t hi, T* field) {
  int64_t n = 0;
  if (!parse_int(value, lo, hi, &n)) return SimKey::kBadValue;
  *field = static_cast<T>(n);
  return SimKey::kTaken;
}

SimKey take_double(std::string_view value, double* field) {
  // frequency, frequency_right and burst share the range 0..100000, so a file cannot set
  // frequency_right back to -1.
  return parse_double(value, 0, 100000, field) ? SimKey::kTaken : SimKey::kBadValue;
}

// One key of the settings; a refused value leaves the setting as it was.
SimKey apply_setting(std::string_view key, std::string_view value, OssSimSettings* s) {
  using Source = OssSimSettings::Source;
  if (key == "source") {
    static const std::pair<std::string_view, Source> kSources[] = {{"silence", Source::kSilence},
                                                                   {"tone", Source::kTone},
                                                                   {"noise", Source::kNoise},
                                                                   {"wav", Source::kWav}};
    for (const auto& [name, source] : kSources) {
      if (value == name) {
        s->source = source;
        return SimKey::kTaken;
      }
    }
    return SimKey::kBadValue;
  }
  if (key == "frequency") return take_double(value, &s->frequency);
  if (key == "frequency_right") return take_double(value, &s->frequency_right);
  if (key == "amplitude") return take_int(value, 0, 32767, &s->amplitude);
  if (key == "seed") return take_int(value, 0, 0xFFFFFFFF, &s->seed);
  if (key == "burst") return take_double(value, &s->burst);
  if (key == "period") {
    double p = 0;
    // Zero passes parse_double's range but is refused here: a period must be positive.
    if (!parse_double(value, 0, 100000, &p) || p <= 0) return SimKey::kBadValue;
    s->period = p;
    return SimKey::kTaken;
  }
  if (key == "wav") {
    s->wav = std::string(value);
    return SimKey::kTaken;
  }
  if (key == "loop") return take_int(value, 0, 1, &s->loop);
  if (key == "fast") return take_int(value, 0, 1, &s->fast);
  if (key == "fragment") {
    int64_t n = 0;
    // A multiple of 4 keeps every fragment a whole number of stereo 16-bit frames.
    if (!parse_int(value, 256, 65536, &n) || n % 4 != 0) return SimKey::kBadValue;
    s->fragment = static_cast<int>(n);
    return SimKey::kTaken;
  }
  if (key == "fragments") return take_int(value, 2, 256, &s->fragments);
  if (key == "rate") {
    int64_t n = 0;
    // 0 means "grant the rate asked"; any other rate must be at least 1000, so 500 is refused.
    if (!parse_int(value, 0, 192000, &n) || (n != 0 && n < 1000)) return SimKey::kBadValue;
    s->rate = static_cast<int>(n);
    return SimKey::kTaken;
  }
  if (key == "fail") {
    // "open, read,," gives "open" and "read": items are trimmed and empty ones skipped; each fail
    // line appends to the list.
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view op = sim_settings_trim(value.substr(0, comma));
      if (!op.empty()) s->fail.emplace_back(op);
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    }
    return SimKey::kTaken;
  }
  return SimKey::kUnknown;
}

bool fails(const OssSimSettings& s, const char* op) {
  // Exact, case-sensitive match of an operation name.
  return std::find(s.fail.begin(), s.fail.end(), op) != s.fail.end();
}

// ---------------------------------------------------------------------------
// Simulated devices

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A monotonic clock keeps pacing steady when the wall clock is changed.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Per-handle state of one simulated capture device or mixer.
struct SimDevice {
  bool mixer = false;
  bool nonblock = false;
  OssSimSettings settings;
  WavData wav;
  // Capture format.
  int channels = 1;
  int rate = 8000;
  // AFMT_U8 stands for "not configured": sim_read gives silence until SETFMT grants AFMT_S16_LE.
  int format = AFMT_U8;
  // Recording clock: frames produced since `start_ns`, frames taken.
  bool running = false;
  int64_t start_ns = 0;
  int64_t taken = 0;  // frames consumed (or dropped)
  int recsrc = SOUND_MASK_MIC;

  // Always 16-bit frames; only the S16 read path uses this.
  int frame_bytes() const { return 2 * channels; }
  int64_t capacity_frames() const {
    // With the defaults in stereo: 4096 * 16 / 4 = 16384 frames.
    return static_cast<int64_t>(settings.fragment) * settings.fragments / frame_bytes();
  }
  // Frames ready to read now (after dropping what overran the buffer).
  int64_t ready() {
    // With fast set every read sees a full buffer; taken still advances, so the stream continues
    // across reads.
    if (settings.fast) return capacity_frames();
    if (!running) return 0;
    // At 8000 Hz, 0.5 s after the first read gives 4000 frames.
    const int64_t produced = (now_ns() - start_ns) * rate / 1000000000;
    // Overrun: capacity 16384, produced 20000, taken 0 sets taken to 3616; those skipped frames
    // are never generated.
    if (produced - taken > capacity_frames()) taken = produced - capacity_frames();
    return produced - taken;
  }
  int16_t sample(int64_t frame, int ch) const;
  bool between_bursts(int64_t frame) const;
};

// Bursts follow the recording clock (frames since the first read), so what
// sounds when is the same on every run.
bool SimDevice::between_bursts(int64_t frame) const {
  const OssSimSettings& s = settings;
  // burst 0 means always sounding, and so does a burst as long as the period or longer.
  if (s.burst <= 0 || s.burst >= s.period) return false;
  const double t = std::fmod(static_cast<double>(frame) / rate, s.period);
  // period 25, burst 5: t in [0, 20) is silent, [20, 25) sounds.
  return t < s.period - s.burst;
}

int16_t SimDevice::sample(int64_t frame, int ch) const {
  const OssSimSettings& s = settings;
  // WAV playback ignores bursts.
  if (s.source != OssSimSettings::Source::kWav && between_bursts(frame)) return 0;
  switch (s.source) {
    case OssSimSettings::Source::kSilence:
      return 0;
    case OssSimSettings::Source::kTone: {
      // A negative frequency_right, as by default, makes the right channel follow the left.
      const double f = (ch == 1 && s.frequency_right >= 0) ? s.frequency_right : s.frequency;
      // Taking the fractional cycle keeps the sine argument small however large the frame count
      // grows.
      const double phase = std::fmod(static_cast<double>(frame) * f / rate, 1.0);
      return static_cast<int16_t>(std::lround(s.amplitude * std::sin(2 * M_PI * phase)));
    }
    case OssSimSettings::Source::kNoise: {
      // A hash of (seed, frame, channel): the same stream on every open.
      uint64_t x = (static_cast<uint64_t>(frame) << 1 | static_cast<uint64_t>(ch)) +
                   0x9E3779B97F4A7C15ull * (s.seed + 1);
      x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
      x ^= x >> 31;
      // span 2A+1 maps the hash onto [-A, A]; amplitude 0 gives span 1 and always 0.
      const int64_t span = 2 * static_cast<int64_t>(s.amplitude) + 1;
      return static_cast<int16_t>(static_cast<int64_t>(x % static_cast<uint64_t>(span)) -
                                  s.amplitude);
    }
    case OssSimSettings::Source::kWav: {
      const int64_t frames = static_cast<int64_t>(wav.samples.size()) / wav.channels;
      if (frames == 0) return 0;
      // Integer scaling truncates: a 44100 Hz file at device rate 8000 maps frame 8000 to file
      // frame 44100.
      int64_t m = frame * wav.rate / rate;
      if (m >= frames) {
        if (!s.loop) return 0;
        m %= frames;
      }
      // A mono file feeds both channels; a stereo file feeds a mono device from its left channel.
      const int c = wav.channels == 1 ? 0 : std::min(ch, wav.channels - 1);
      return wav.samples[static_cast<size_t>(m * wav.channels + c)];
    }
  }
  return 0;
}

std::map<int, std::unique_ptr<SimDevice>>& sims() {
  // Constructed on first use; entries live until oss_close erases them.
  static std::map<int, std::unique_ptr<SimDevice>> m;
  return m;
}

SimDevice* find_sim(int handle) {
  auto it = sims().find(handle);
  return it == sims().end() ? nullptr : it->second.get();
}

// Moves fd 0 out of the way: handles are always above 0.
int above_zero(int fd) {
  if (fd != 0) return fd;
  // Returns the lowest free descriptor at or above 1, close-on-exec, then drops fd 0.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
  // Keeps fcntl's errno from being overwritten by close.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

bool read_text(const std::string& path, std::string* text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *text = ss.str();
  return true;
}

int sim_open(const std::string& path, int flags) {
  auto dev = std::make_unique<SimDevice>();
  // With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole path is the name.
  const std::string base = path.substr(path.find_last_of('/') + 1);
  // A starts-with test: "mixer" and "mixer1" both open a simulated mixer.
  dev->mixer = base.rfind("mixer", 0) == 0;
  dev->nonblock = (flags & O_NONBLOCK) != 0;
  std::string text;
  bool cut = false;
  if (sim_settings_load(path, &text, &cut)) {
    std::string error;
    // A cut text (see the header's size limit) or any refused line fails the open; with no
    // settings text the defaults stand.
    if (cut || !oss_parse_settings(text, &dev->settings, &error)) {
      errno = EINVAL;
      return -1;
    }
  }
  // Checked after parsing, so the file's own fail=open takes effect.
  if (fails(dev->settings, "open")) {
    errno = EIO;
    return -1;
  }
  if (!dev->mixer && dev->settings.source == OssSimSettings::Source::kWav) {
    std::string wav = dev->settings.wav;
    // A relative WAV path is joined to the folder of the device path, or "." when the path has no
    // slash.
    if (!wav.empty() && wav[0] != '/') {
      const size_t slash = path.find_last_of('/');
      wav = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + wav;
    }
    std::string data;
    if (wav.empty() || !read_text(wav, &data) ||
        !wav_decode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &dev->wav)) {
      errno = EINVAL;
      return -1;
    }
  }
  // The eventfd reserves a real descriptor number, so simulated handles never collide with real
  // ones and ::close works on them.
  int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return -1;
  fd = above_zero(fd);
  if (fd < 0) return -1;
  // Only a fully set-up device is registered; every failing path above returns before this and
  // leaves the map untouched.
  sims()[fd] = std::move(dev);
  return fd;
}

int sim_ioctl(SimDevice* d, unsigned long request, void* arg) {
  int* iarg = static_cast<int*>(arg);
  if (d->mixer) {
    switch (request) {
      case SOUND_MIXER_WRITE_RECSRC:
        if (fails(d->settings, "recsrc")) break;
        // Only line and mic are kept; a mask with neither falls back to mic, and the granted mask
        // is written back.
        d->recsrc = *iarg & (SOUND_MASK_LINE | SOUND_MASK_MIC);
        if (d->recsrc == 0) d->recsrc = SOUND_MASK_MIC;
        *iarg = d->recsrc;
        return 0;
      case SOUND_MIXER_READ_RECSRC:
        *iarg = d->recsrc;
        return 0;
      case SOUND_MIXER_READ_RECMASK:
        *iarg = SOUND_MASK_LINE | SOUND_MASK_MIC;
        return 0;
      default:
        errno = EINVAL;
        return -1;
    }
    // Reached only by a break from a fail= check.
    errno = EIO;
    return -1;
  }
  const OssSimSettings& s = d->settings;
  switch (request) {
    case SNDCTL_DSP_SETFMT:
      if (fails(s, "setfmt")) break;
      // The device only records signed 16-bit little-endian; any other
      // request is answered with the format in force.
      if (*iarg == AFMT_S16_LE) d->format = AFMT_S16_LE;
      *iarg = d->format == AFMT_S16_LE ? AFMT_S16_LE : AFMT_U8;
      return 0;
    case SNDCTL_DSP_STEREO:
      if (fails(s, "stereo")) break;
      if (*iarg != 0 && *iarg != 1) {
        errno = EINVAL;
        return -1;
      }
      // 0 selects mono, 1 stereo.
      d->channels = *iarg + 1;
      return 0;
    case SNDCTL_DSP_CHANNELS:
      if (fails(s, "stereo")) break;
      // Any request of 2 or more gets stereo; anything else, including 0 or negatives, gets mono.
      d->channels = *iarg >= 2 ? 2 : 1;
      *iarg = d->channels;
      return 0;
    case SNDCTL_DSP_SPEED:
      if (fails(s, "speed")) break;
      if (*iarg <= 0) {
        errno = EINVAL;
        return -1;
      }
      // A fixed rate from the settings overrides the request; otherwise 96000 is clamped to 48000
      // and 1000 raised to 4000.
      d->rate = s.rate > 0 ? s.rate : std::clamp(*iarg, 4000, 48000);
      *iarg = d->rate;
      return 0;
    case SNDCTL_DSP_GETBLKSIZE:
      *iarg = s.fragment;
      return 0;
    case SNDCTL_DSP_GETISPACE: {
      if (fails(s, "getispace")) break;
      audio_buf_info* info = static_cast<audio_buf_info*>(arg);
      const int64_t bytes = d->ready() * d->frame_bytes();
      info->fragsize = s.fragment;
      info->fragstotal = s.fragments;
      // 10000 ready bytes with 4096-byte fragments reports 2 fragments, never more than
      // fragstotal.
      info->fragments = static_cast<int>(std::min<int64_t>(bytes / s.fragment, s.fragments));
      info->bytes = static_cast<int>(bytes);
      return 0;
    }
    case SNDCTL_DSP_RESET:
      // The next read restarts the clock at frame 0, so the signal starts over.
      d->running = false;
      d->taken = 0;
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
  errno = EIO;
  return -1;
}

ssize_t sim_read(SimDevice* d, void* buf, size_t n) {
  if (d->mixer) {
    errno = EINVAL;
    return -1;
  }
  if (fails(d->settings, "read")) {
    errno = EIO;
    return -1;
  }
  if (d->format == AFMT_U8) {
    // Not configured: behave as a silent 8-bit device would.
    std::memset(buf, 0x80, n);
    return static_cast<ssize_t>(n);
  }
  // The first read starts the clock; fast mode never sets running.
  if (!d->running && !d->settings.fast) {
    d->running = true;
    d->start_ns = now_ns();
    d->taken = 0;
  }
  const int fb = d->frame_bytes();
  // Whole frames only: 7 bytes in stereo is 1 frame, and 4 bytes are returned.
  const size_t want = n / static_cast<size_t>(fb);
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < want) {
    int64_t ready = d->ready();
    if (ready == 0) {
      if (d->nonblock) break;
      // Sleep until the next frames are due (at most 20 ms at a time).
      const int64_t missing = static_cast<int64_t>(want - done);
      // 80 missing frames at 8000 Hz wait 10 ms plus 1 ms, capped at 20 ms.
      int64_t wait_ns = std::min<int64_t>(missing * 1000000000 / d->rate + 1000000, 20000000);
      timespec ts{static_cast<time_t>(wait_ns / 1000000000),
                  static_cast<long>(wait_ns % 1000000000)};
      if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) {
        // With nothing read yet, -1 is returned with nanosleep's EINTR; otherwise the partial
        // count. Other sleep failures just loop.
        if (done == 0) return -1;
        break;
      }
      continue;
    }
    const int64_t take = std::min<int64_t>(ready, static_cast<int64_t>(want - done));
    for (int64_t f = 0; f < take; ++f) {
      for (int ch = 0; ch < d->channels; ++ch) {
        // Indexing from taken keeps the signal continuous across reads.
        const uint16_t v = static_cast<uint16_t>(d->sample(d->taken + f, ch));
        *out++ = static_cast<uint8_t>(v & 0xFF);  // little-endian
        *out++ = static_cast<uint8_t>(v >> 8);
      }
    }
    d->taken += take;
    done += static_cast<size_t>(take);
  }
  // A request under one frame returns 0 rather than EAGAIN.
  if (done == 0 && d->nonblock && want > 0) {
    errno = EAGAIN;
    return -1;
  }
  return static_cast<ssize_t>(done * static_cast<size_t>(fb));
}

}  // namespace

bool oss_parse_settings(const std::string& text, OssSimSettings* out, std::string* error) {
  // Parsed into a local copy so *out changes only on success.
  OssSimSettings s;
  std::vector<SimSettingsError> refused;
  sim_settings_parse(
      text, SimComments::kAnywhere,
      [&s](std::string_view key, std::string_view value) { return apply_setting(key, value, &s); },
      &refused);
  // Unknown keys are left for other versions of the file; anything else makes
  // the whole file unusable.
  for (const SimSettingsError& e : refused) {
    if (e.kind == SimSettingsError::kUnknownKey) continue;
    if (error) *error = e.text;
    return false;
  }
  *out = s;
  return true;
}

bool wav_decode(const uint8_t* data, size_t size, WavData* out) {
  auto u16 = [data](size_t p) { return static_cast<uint32_t>(data[p] | (data[p + 1] << 8)); };
  auto u32 = [data](size_t p) {
    return static_cast<uint32_t>(data[p]) | static_cast<uint32_t>(data[p + 1]) << 8 |
           static_cast<uint32_t>(data[p + 2]) << 16 | static_cast<uint32_t>(data[p + 3]) << 24;
  };
  if (!data || size < 12 || std::memcmp(data, "RIFF", 4) != 0 ||
      std::memcmp(data + 8, "WAVE", 4) != 0) {
    return false;
  }
  size_t pos = 12;
  int channels = 0, rate = 0, bits = 0;
  bool have_fmt = false;
  // Walks the chunks; pos + 8 <= size ensures a full chunk header.
  while (pos + 8 <= size) {
    const uint32_t len = u32(pos + 4);
    const size_t body = pos + 8;
    // body never exceeds size here, so size - body cannot wrap.
    if (len > size - body) return false;  // chunk runs past the file
    if (std::memcmp(data + pos, "fmt ", 4) == 0) {
      if (len < 16) return false;
      const uint32_t tag = u16(body);
      channels = static_cast<int>(u16(body + 2));
      rate = static_cast<int>(u32(body + 4));
      bits = static_cast<int>(u16(body + 14));
      // Only tag 1, plain PCM, is accepted.
      if (tag != 1 || channels < 1 || channels > 2 || rate < 1000 || rate > 192000 ||
          (bits != 8 && bits != 16)) {
        return false;
      }
      have_fmt = true;
    } else if (std::memcmp(data + pos, "data", 4) == 0) {
      // A data chunk before any fmt chunk fails the file.
      if (!have_fmt) return false;
      const size_t bytes_per = static_cast<size_t>(bits / 8);
      // Rounded down to whole frames: 7 bytes of 16-bit stereo gives 3 samples, then 2.
      const size_t count =
          len / bytes_per / static_cast<size_t>(channels) * static_cast<size_t>(channels);
      out->channels = channels;
      out->rate = rate;
      out->samples.resize(count);
      for (size_t i = 0; i < count; ++i) {
        out->samples[i] =
            bits == 16 ? static_cast<int16_t>(u16(body + 2 * i))
                       : static_cast<int16_t>((static_cast<int>(data[body + i]) - 128) * 256);
      }
      return true;
    }
    // An odd length skips one pad byte.
    pos = body + len + (len & 1);  // chunks are padded to even sizes
  }
  // A file with no data chunk fails.
  return false;
}

int oss_open_path(const std::string& resolved_path, int flags) {
  if (is_char_device(resolved_path)) {
    const int fd = ::open(resolved_path.c_str(), flags | O_CLOEXEC);
    // Real descriptors are moved off 0 as well, keeping "handle > 0" true for both backends.
    return fd < 0 ? -1 : above_zero(fd);
  }
  return sim_open(resolved_path, flags);
}

int oss_open(const char* logical_path, int flags) {
  if (!logical_path) {
    errno = EINVAL;
    return -1;
  }
  return oss_open_path(sys_path(logical_path), flags);
}

int oss_ioctl(int handle, unsigned long request, void* arg) {
  if (SimDevice* d = find_sim(handle)) {
    // A null argument is refused except for RESET, which ignores it.
    if (!arg && request != SNDCTL_DSP_RESET) {
      errno = EFAULT;
      return -1;
    }
    return sim_ioctl(d, request, arg);
  }
  return ::ioctl(handle, request, arg);
}

ssize_t oss_read(int handle, void* buf, size_t n) {
  if (SimDevice* d = find_sim(handle)) return sim_read(d, buf, n);
  return ::read(handle, buf, n);
}

int oss_close(int handle) {
  // Erased before closing, so a later open that reuses the number cannot find a stale device.
  sims().erase(handle);
  return ::close(handle);
}

bool oss_is_simulated(int handle) { return find_sim(handle) != nullptr; }

}  // namespace dv
