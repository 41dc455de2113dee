// dvcodec to-zarn3 and from-zarn3: pictures between planar 4:2:0 and the
// capture driver's ZARN3 layout. One file for both directions: they are the
// same loop with the conversion turned round.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/devices/zarn3.h"
#include "tools/dvcodec/commands.h"

namespace dv::codec {
namespace {

// Both directions open the input without accepting --zarn3, check that the size suits ZARN3,
// create the output, then convert one picture per loop turn until the input ends or --frames is
// reached.
int convert(const Args& a, bool to_zarn3) {
  const long long max_frames = number(a, "frames", 1, 1LL << 40, 1LL << 40);
  VideoReader in;
  std::string err;
  // Raw ZARN3 input carries no size, so from-zarn3 refuses to run without --size.
  if (!to_zarn3 && !a.has("size")) usage_error("from-zarn3: give the picture size with --size WxH");
  if (open_pictures(a, &in, false, &err) != 0) return fail(err);
  // A Y4M input holds planar pictures, so it cannot be the ZARN3 source.
  if (!to_zarn3 && in.y4m) {
    video_close(&in);
    return fail(in.name + ": a Y4M file holds planar pictures, not ZARN3");
  }
  if (!dv::zarn3_size_ok(in.width, in.height)) {
    video_close(&in);
    return fail(in.name + ": picture size " + std::to_string(in.width) + "x" +
                std::to_string(in.height) +
                ": the ZARN3 layout needs a width that is a multiple of 8 and an even height");
  }
  int rate = 25;
  // Only from-zarn3 reads --rate; to-zarn3 passes the fixed 25.
  if (!to_zarn3) rate = static_cast<int>(number(a, "rate", 1, 65535, 25));
  // This check runs before create_video, so a refused output name leaves no file behind.
  if (to_zarn3 && has_suffix(a.files[1], ".y4m")) {
    video_close(&in);
    return fail(a.files[1] + ": ZARN3 pictures are written raw, not as Y4M");
  }
  VideoWriter out;
  if (create_video(&out, a.files[1], in.width, in.height, rate, &err) != 0) {
    video_close(&in);
    return fail(err);
  }
  std::vector<uint8_t> src(in.frame_bytes), dst(in.frame_bytes);
  long long frames = 0;
  int rc = 0;
  while (frames < max_frames) {
    const int got = video_read(&in, src.data(), &err);
    if (got <= 0) {
      rc = got;
      break;
    }
    // src and dst are separate buffers of frame_bytes each; neither conversion works in place.
    if (to_zarn3)
      dv::planar_to_zarn3(src.data(), dst.data(), in.width, in.height);
    else
      dv::zarn3_to_planar(src.data(), dst.data(), in.width, in.height);
    if (video_write(&out, dst.data(), &err) != 0) {
      rc = -1;
      break;
    }
    ++frames;
  }
  video_close(&in);
  std::string late;
  if (video_finish(&out, &late) != 0 && rc == 0) {
    rc = -1;
    err = late;
  }
  // Zero pictures is a failure, so fail() removes the created output.
  if (rc == 0 && frames == 0) {
    err = in.name + ": holds no picture";
    rc = -1;
  }
  if (rc != 0) return fail(err);
  std::printf("%s: %lld frames %dx%d\n", to_zarn3 ? "to-zarn3" : "from-zarn3", frames, in.width,
              in.height);
  return 0;
}

}  // namespace

int run_to_zarn3(const Args& a) { return convert(a, true); }
int run_from_zarn3(const Args& a) { return convert(a, false); }

}  // namespace dv::codec
