// dvcodec jpeg: pictures through the snapshot and Motion-JPEG coder, into one
// Motion-JPEG file, one file per picture, or both.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/devices/zarn3.h"
#include "lib/jcodec/jcodec.h"
#include "tools/dvcodec/commands.h"

namespace dv::codec {
namespace {

// Largest width or height handed to check_coder_size: 16 * 255 = 4080 pixels.
constexpr int kJpegMaxSide = 16 * 255;

// Expands a --jpg pattern for picture n: exactly one %d or %0Nd (N 1..9),
// "%%" for a percent sign. Returns false for any other pattern.
bool expand_pattern(const std::string& pattern, long long n, std::string* out) {
  // Example: 'f%04d.jpg' with n 7 gives 'f0007.jpg', '%d' with n 12 gives '12'; '%5d', '%0d', '%x'
  // and patterns with no or two conversions give false.
  out->clear();
  int conversions = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out->push_back(pattern[i]);
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out->push_back('%');
      ++i;
      continue;
    }
    int width = 0;
    size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '0') {
      ++j;
      if (j >= pattern.size() || pattern[j] < '1' || pattern[j] > '9') return false;
      width = pattern[j] - '0';
      ++j;
    }
    if (j >= pattern.size() || pattern[j] != 'd') return false;
    char digits[32];
    // A width of 0 prints the number with no padding.
    std::snprintf(digits, sizeof digits, "%0*lld", width, n);
    out->append(digits);
    ++conversions;
    i = j;
  }
  return conversions == 1;
}

}  // namespace

int run_jpeg(const Args& a) {
  // The default of 2^40 pictures means, in effect, every picture of the input.
  const long long max_frames = number(a, "frames", 1, 1LL << 40, 1LL << 40);
  const bool verbose = a.has("verbose");
  const char* mjpeg_path = a.get("mjpeg");
  const char* pattern = a.get("jpg");
  if (!mjpeg_path && !pattern) usage_error("jpeg: give --mjpeg FILE, --jpg PATTERN or both");
  std::string name;
  // Checking the pattern once with picture 0 lets the call inside the loop ignore its result.
  if (pattern && !expand_pattern(pattern, 0, &name)) {
    usage_error(std::string("--jpg: the pattern must hold one %d or %0Nd (N 1..9), got '") +
                pattern + "'");
  }

  VideoReader in;
  std::string err;
  if (open_pictures(a, &in, true, &err) != 0) return fail(err);
  if (check_coder_size(in, kJpegMaxSide, &err) != 0) {
    video_close(&in);
    return fail(err);
  }
  MJPEGHandle* handle = MJPEGencodeOPEN(nullptr);
  if (!handle || MJPEGencodeSIZE(handle, in.width, in.height) != 0) {
    MJPEGencodeCLOSE(handle);
    video_close(&in);
    return fail("cannot open the JPEG coder");
  }
  const bool input_zarn3 = a.has("zarn3");
  const size_t pic = in.frame_bytes;
  std::vector<uint8_t> input(pic), zarn3(pic);
  std::vector<uint8_t> out(dv::jcodec_max_size(in.width, in.height));
  int rc = 0;
  FILE* mj = nullptr;
  if (mjpeg_path) {
    mj = create_file(mjpeg_path, &err);
    if (!mj) rc = -1;
  }
  long long frames = 0, bytes = 0;
  while (rc == 0 && frames < max_frames) {
    const int got = video_read(&in, input.data(), &err);
    // 0 ends the input and leaves rc 0; a negative value is a read error with err already set.
    if (got <= 0) {
      rc = got;
      break;
    }
    const uint8_t* src = input.data();
    // Unless --zarn3 is given, each planar picture is converted into the zarn3 buffer before
    // coding.
    if (!input_zarn3) {
      dv::planar_to_zarn3(input.data(), zarn3.data(), in.width, in.height);
      src = zarn3.data();
    }
    uint8_t stats[16] = {};
    const int n =
        MJPEGencodeENCODE(handle, out.data(), src, 0, stats, static_cast<int>(out.size()));
    if (n <= 0) {
      err = "picture " + std::to_string(frames) + ": the JPEG coder failed";
      rc = -1;
      break;
    }
    if (mj && !write_bytes(mj, out.data(), static_cast<size_t>(n))) {
      err = std::string(mjpeg_path) + ": " + std::strerror(errno);
      rc = -1;
      break;
    }
    if (pattern) {
      expand_pattern(pattern, frames, &name);
      FILE* jf = create_file(name, &err);
      if (!jf) {
        rc = -1;
        break;
      }
      const bool ok = write_bytes(jf, out.data(), static_cast<size_t>(n));
      // A close failure keeps close_file's message; a failed write replaces it with the errno
      // text.
      if (!close_file(jf, name, &err) || !ok) {
        if (ok == false) err = name + ": " + std::strerror(errno);
        rc = -1;
        break;
      }
    }
    // The activity is read from bytes 12 to 15 of the coder's stats, copied in host byte order.
    uint32_t activity = 0;
    std::memcpy(&activity, stats + 12, 4);
    if (verbose) std::printf("frame %lld bytes %d activity %u\n", frames, n, activity);
    bytes += n;
    ++frames;
  }
  // The coder, stream table and input are released before the MJPEG file is closed; that close's
  // failure counts only when nothing failed earlier.
  MJPEGencodeCLOSE(handle);
  free_stream_table();
  video_close(&in);
  std::string late;
  if (mj && !close_file(mj, mjpeg_path, &late) && rc == 0) {
    rc = -1;
    err = late;
  }
  // An empty input is an error, which also keeps the bytes-per-frame figure below from dividing by
  // zero.
  if (rc == 0 && frames == 0) {
    err = in.name + ": holds no picture";
    rc = -1;
  }
  if (rc != 0) return fail(err);
  std::printf("jpeg: %lld frames %dx%d, %lld bytes, %.1f bytes/frame\n", frames, in.width,
              in.height, bytes, static_cast<double>(bytes) / frames);
  return 0;
}

}  // namespace dv::codec
