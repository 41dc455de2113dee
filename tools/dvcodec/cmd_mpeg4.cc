// dvcodec mpeg4: planar or ZARN3 pictures through the camera streams'
// MPEG-4 coder into an elementary stream, with the decoder's pictures and
// their PSNR on request.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/devices/zarn3.h"
#include "lib/mpeg4/mp4enc.h"
#include "lib/mpeg4/mp4enc_internal.h"
#include "tools/dvcodec/commands.h"

namespace dv::codec {

// Codes the input picture by picture until the input ends, --frames is reached or a step fails.
// Each coded picture goes to the output, and the coder's reconstruction is compared against the
// planar source for PSNR.
int run_mpeg4(const Args& a) {
  const int quant = static_cast<int>(number(a, "quant", 1, 31, 4));
  // The upper bound 0xFFFFFFFF keeps the value within the uint32_t bitrate field it is stored in
  // below.
  const long long bitrate = number(a, "bitrate", 0, 0xFFFFFFFFLL, 0);
  const int minq = static_cast<int>(number(a, "minquant", 0, 31, 0));
  const int maxq = static_cast<int>(number(a, "maxquant", 0, 31, 0));
  const int gop = static_cast<int>(number(a, "gop", 1, 65535, 25));
  // Without --frames the limit is 2^40 pictures, so the end of the input is what stops the loop.
  const long long max_frames = number(a, "frames", 1, 1LL << 40, 1LL << 40);
  const bool verbose = a.has("verbose");

  VideoReader in;
  std::string err;
  if (open_pictures(a, &in, true, &err) != 0) return fail(err);
  // The same limit applies to both sides, so the smaller of the coder's two maxima is passed;
  // check_coder_size also demands multiples of 16.
  if (check_coder_size(in, MP4_MAX_WIDTH < MP4_MAX_HEIGHT ? MP4_MAX_WIDTH : MP4_MAX_HEIGHT, &err) !=
      0) {
    video_close(&in);
    return fail(err);
  }
  int rate_default = 25;
  if (in.rate_num > 0 && in.rate_den > 0) {
    // Rounds rate_num/rate_den to the nearest whole frame rate. For example, 30000/1001 gives
    // (30000 + 500) / 1001 = 30. The result is then clamped to the 1..65535 range that --rate
    // accepts.
    const long long r = (static_cast<long long>(in.rate_num) + in.rate_den / 2) / in.rate_den;
    rate_default = r < 1 ? 1 : r > 65535 ? 65535 : static_cast<int>(r);
  }
  // --rate overrides the Y4M header's rate; raw input without --rate gets 25.
  const int rate = static_cast<int>(number(a, "rate", 1, 65535, rate_default));
  const bool input_zarn3 = a.has("zarn3");
  // With --zarn3 the input is already in the ZARN3 layout and goes to the coder as it is; with
  // --via-zarn3 planar input is converted first. In both cases the coder is told the ZARN3 layout.
  const bool feed_zarn3 = input_zarn3 || a.has("via-zarn3");

  MP4encodeParams p{};
  p.width = static_cast<uint16_t>(in.width);
  p.height = static_cast<uint16_t>(in.height);
  p.quant = static_cast<uint16_t>(quant);
  p.gop = static_cast<uint16_t>(gop);
  p.bitrate = static_cast<uint32_t>(bitrate);
  p.minquant = static_cast<uint16_t>(minq);
  p.maxquant = static_cast<uint16_t>(maxq);
  p.time_resolution = static_cast<uint16_t>(rate);
  p.input_layout = feed_zarn3 ? MP4_LAYOUT_ZARN3 : MP4_LAYOUT_PLANAR;
  std::memset(p.mask, 1, sizeof p.mask);
  MP4encodeContext* ctx = MP4encodeOPEN(&p);
  if (!ctx) {
    video_close(&in);
    return fail(std::string("cannot open the MPEG-4 coder: ") + MP4encodeLastError());
  }

  const size_t pic = in.frame_bytes;
  std::vector<uint8_t> input(pic), planar(pic), coded(pic), recon(pic);
  // The output buffer is sized by the coder's own bound for one coded picture.
  std::vector<uint8_t> out(MP4encodeMaxFrameBytes(in.width, in.height));
  FILE* f = create_file(a.files[1], &err);
  VideoWriter rw;
  const char* recon_path = a.get("recon");
  int rc = 0;
  // When the output cannot be created, rc stays nonzero, so the loop is skipped but the closing
  // steps still run and err is reported.
  if (!f) rc = -1;
  if (rc == 0 && recon_path) {
    rc = create_video(&rw, recon_path, in.width, in.height, rate, &err);
  }

  // ny is the number of luma samples; planar pictures hold Y first, so bytes [0, ny) are luma and
  // the rest is chroma.
  const size_t ny = static_cast<size_t>(in.width) * in.height;
  long long frames = 0, bytes = 0, intra = 0, empty = 0;
  double sse_y = 0, sse_all = 0;
  while (rc == 0 && frames < max_frames) {
    const int got = video_read(&in, input.data(), &err);
    if (got <= 0) {
      rc = got;
      break;
    }
    // The picture the coder reads and the planar picture it stands for.
    const uint8_t* src = input.data();
    const uint8_t* source_planar = input.data();
    if (input_zarn3) {
      dv::zarn3_to_planar(input.data(), planar.data(), in.width, in.height);
      source_planar = planar.data();
    } else if (feed_zarn3) {
      dv::planar_to_zarn3(input.data(), coded.data(), in.width, in.height);
      src = coded.data();
    }
    MP4encodeStats st{};
    // MP4_FRAME_AUTO leaves the choice between intra and predicted to the coder; st reports that
    // choice, the quantiser and the activity.
    const int n = MP4encodeENCODE(ctx, out.data(), out.size(), src, MP4_FRAME_AUTO, &st);
    if (n < 0) {
      err = "picture " + std::to_string(frames) + ": " + MP4encodeLastError();
      rc = -1;
      break;
    }
    if (!write_bytes(f, out.data(), static_cast<size_t>(n))) {
      err = a.files[1] + ": " + std::strerror(errno);
      rc = -1;
      break;
    }
    MP4encodeReconstruction(ctx, recon.data(), pic);
    const double fy = sse(source_planar, recon.data(), ny);
    // fall adds the chroma error to the luma error, giving the whole-picture figure used for
    // psnr-yuv.
    const double fall = fy + sse(source_planar + ny, recon.data() + ny, pic - ny);
    sse_y += fy;
    sse_all += fall;
    if (rw.file && video_write(&rw, recon.data(), &err) != 0) {
      rc = -1;
      break;
    }
    // An empty VOP is read from the coder context's flag, because st only reports intra.
    const char kind = st.intra ? 'I' : ctx->empty_vop ? 'E' : 'P';
    intra += st.intra ? 1 : 0;
    empty += kind == 'E' ? 1 : 0;
    if (verbose) {
      std::printf("frame %lld vop %c bytes %d quant %u activity %u psnr-y %.2f\n", frames, kind, n,
                  st.quant, st.activity, psnr(fy, static_cast<double>(ny)));
    }
    bytes += n;
    ++frames;
  }
  MP4encodeCLOSE(ctx);
  video_close(&in);
  // Only the first failure's message survives: a later close error replaces err only while rc is
  // still 0.
  std::string late;  // a failure while closing, reported when nothing failed before
  if (f && !close_file(f, a.files[1], &late) && rc == 0) {
    rc = -1;
    err = late;
  }
  if (video_finish(&rw, &late) != 0 && rc == 0) {
    rc = -1;
    err = late;
  }
  // An input with no picture counts as a failure, so fail() removes the outputs that were created.
  if (rc == 0 && frames == 0) {
    err = in.name + ": holds no picture";
    rc = -1;
  }
  if (rc != 0) return fail(err);
  // The P count is derived as frames − intra − empty. Bitrate is bytes·8·rate/frames/1000: 100
  // frames of 2000 bytes at 25 fps give 200000·8·25/100/1000 = 400 kbit/s. frames is nonzero here
  // because of the check above.
  std::printf(
      "mpeg4: %lld frames %dx%d, %lld I, %lld P, %lld empty, %lld bytes, %.1f bytes/frame, "
      "%.1f kbit/s at %d fps, psnr-y %.2f dB, psnr-yuv %.2f dB\n",
      frames, in.width, in.height, intra, frames - intra - empty, empty, bytes,
      static_cast<double>(bytes) / frames, static_cast<double>(bytes) * 8 * rate / frames / 1000,
      rate, psnr(sse_y, static_cast<double>(ny) * frames),
      psnr(sse_all, static_cast<double>(pic) * frames));
  return 0;
}

}  // namespace dv::codec
