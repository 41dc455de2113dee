// codec_bench: the recorder's MPEG-4 and JPEG coders against the peers that
// a recorder of its kind would otherwise use, on the same pictures, in one
// process and one thread:
//  - MPEG-4: our coder against libavcodec's mpeg4 encoder set up the same
//    way (no motion search, no B-frames, fixed quantiser, same GOP);
//  - JPEG: our coder (Motion-JPEG handle, ZARN3 input as from the capture
//    driver) against libjpeg-turbo fed planar 4:2:0 through
//    jpeg_write_raw_data (no colour conversion).
// Material: the sequences of bench/material/make_material (704 x 288 raw
// 4:2:0 files in --material DIR), none of which was used to tune the coders,
// and, apart from them, the built-in scenes the coders were tuned on
// (lib/mpeg4/synth.h). Goals count on the independent material.
//
// Speed: processor time of the coding calls only (pictures are made and laid
// out before the clock starts). Each round runs ours and the peer back to
// back in an order drawn per round, each timed afresh after a warm-up pass;
// the peer's time over ours per round, median and range over the rounds, so
// that a loaded machine slows both sides of a pair alike.
// Quality: both outputs are decoded by the peer's decoder (libavcodec,
// libjpeg-turbo) and compared with the source; MPEG-4 over quantisers 2..12
// on both sides as Bjontegaard averages (BD-rate, BD-PSNR) for PSNR-Y and the
// PSNR of all planes; JPEG over libjpeg-turbo's qualities 30..90 against our
// coder's one fixed table (its distance from the peer's curve at our size).
//
//   codec_bench [--material DIR] [--no-tuned] [--frames N] [--rounds R]
//               [--codec mpeg4|jpeg|all] [--warmup P] [--seed S] [--strict]
//
// --warmup P: passes over the pictures before each timed one (default 1).
// --seed S: the draw of the order within the rounds.
// --strict: exit status 1 when a goal is missed.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "lib/mpeg4/mp4enc.h"
#include "lib/mpeg4/synth.h"
#include "lib/devices/zarn3.h"
#include "lib/jcodec/jcodec.h"

namespace {

constexpr int kWidth = 704;
constexpr int kHeight = 288;
constexpr int kQuant = 4;
constexpr int kGop = 25;
constexpr int kRate = 25;

// Passes over the pictures before the measured one, in the same coder
// context, so that the measure is the steady state of a running stream
// (buffers touched, tables built) rather than the start of one.
int g_warmup = 1;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("codec_bench: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::exit(2);
}

// ---- pictures and measures -------------------------------------------------

struct Pictures {
  const char* name;
  int frames = 0;
  size_t size = 0;              // bytes per picture
  std::vector<uint8_t> planar;  // frames pictures, planar 4:2:0
  std::vector<uint8_t> zarn3;   // the same in the capture layout
  const uint8_t* planar_at(int n) const { return planar.data() + size * n; }
  const uint8_t* zarn3_at(int n) const { return zarn3.data() + size * n; }
};

void make_pictures(Pictures* p, dv::mp4::Scene scene, int frames) {
  p->frames = frames;
  p->size = dv::yuv420_size(kWidth, kHeight);
  p->planar.resize(p->size * frames);
  p->zarn3.resize(p->size * frames);
  for (int n = 0; n < frames; ++n) {
    dv::mp4::synth_picture(scene, n, kWidth, kHeight, p->planar.data() + p->size * n);
    dv::planar_to_zarn3(p->planar_at(n), p->zarn3.data() + p->size * n, kWidth, kHeight);
  }
}

// Squared errors per plane, summed over pictures.
struct Distortion {
  double y = 0, c = 0;
  double samples_y = 0, samples_c = 0;
  void add(const uint8_t* src, const uint8_t* dec) {
    const size_t ny = static_cast<size_t>(kWidth) * kHeight, nc = ny / 2;
    uint64_t sy = 0, sc = 0;
    for (size_t i = 0; i < ny; ++i) {
      const int d = src[i] - dec[i];
      sy += static_cast<uint64_t>(d * d);
    }
    for (size_t i = ny; i < ny + nc; ++i) {
      const int d = src[i] - dec[i];
      sc += static_cast<uint64_t>(d * d);
    }
    y += static_cast<double>(sy);
    c += static_cast<double>(sc);
    samples_y += static_cast<double>(ny);
    samples_c += static_cast<double>(nc);
  }
  static double psnr(double sse, double n) {
    return sse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / sse);
  }
  double psnr_y() const { return psnr(y, samples_y); }
  double psnr_yuv() const { return psnr(y + c, samples_y + samples_c); }
};

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// One coder's run over a scene.
struct Run {
  std::string label;
  double seconds = 1e30;       // best round
  std::vector<double> rounds;  // seconds of every round
  size_t bytes = 0;
  std::vector<std::vector<uint8_t>> units;  // coded pictures of the last round
  std::vector<uint64_t> recon_hash;         // our MPEG-4 coder's reconstruction
  double psnr_y = 0, psnr_yuv = 0;
  int decode_warnings = 0;
  int recon_equal = -1;  // pictures whose decode equals our reconstruction
  double fps(int frames) const { return frames / seconds; }
  double per_frame() const {
    return static_cast<double>(bytes) / static_cast<double>(units.size());
  }
};

// A point of a rate-distortion curve.
struct RdPoint {
  int setting;  // quantiser or quality
  double bytes, psnr_y, psnr_yuv;
};

// The peer's PSNR at `bytes`, interpolated linearly in log(bytes) between the
// two points that bracket it (extrapolated from the nearest two otherwise).
double psnr_at(std::vector<RdPoint> pts, double bytes, bool luma, bool* extrapolated,
               int* lo_setting, int* hi_setting) {
  std::sort(pts.begin(), pts.end(),
            [](const RdPoint& a, const RdPoint& b) { return a.bytes < b.bytes; });
  size_t i = 0;
  while (i + 2 < pts.size() && pts[i + 1].bytes < bytes) ++i;
  const RdPoint& a = pts[i];
  const RdPoint& b = pts[i + 1];
  *extrapolated = bytes < a.bytes || bytes > b.bytes;
  *lo_setting = std::min(a.setting, b.setting);
  *hi_setting = std::max(a.setting, b.setting);
  const double pa = luma ? a.psnr_y : a.psnr_yuv, pb = luma ? b.psnr_y : b.psnr_yuv;
  if (a.bytes == b.bytes) return (pa + pb) / 2;
  const double t = (std::log(bytes) - std::log(a.bytes)) / (std::log(b.bytes) - std::log(a.bytes));
  return pa + t * (pb - pa);
}

// ---- libavcodec -----------------------------------------------------------------

int g_av_warnings = 0;
bool g_count_av = false;

void av_log_counter(void* avcl, int level, const char* fmt, va_list ap) {
  if (level > AV_LOG_WARNING) return;
  if (g_count_av) {
    ++g_av_warnings;
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    if (g_av_warnings <= 5) std::fprintf(stderr, "  decoder: %s", line);
    return;
  }
  av_log_default_callback(avcl, level, fmt, ap);
}

void no_free(void*, uint8_t*) {}

// Wraps a planar picture in a reference-counted frame without copying it.
AVFrame* wrap_picture(const uint8_t* planar, size_t size) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kWidth;
  f->height = kHeight;
  f->buf[0] = av_buffer_create(const_cast<uint8_t*>(planar), size, no_free, nullptr,
                               AV_BUFFER_FLAG_READONLY);
  f->data[0] = const_cast<uint8_t*>(planar);
  f->data[1] = f->data[0] + kWidth * kHeight;
  f->data[2] = f->data[1] + kWidth * kHeight / 4;
  f->linesize[0] = kWidth;
  f->linesize[1] = f->linesize[2] = kWidth / 2;
  return f;
}

// rd_decision: libavcodec's rate-distortion macroblock decision (mbd rd)
// instead of its default, the plain comparison of SADs.
AVCodecContext* open_av_mpeg4(int quant, bool rd_decision) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (!codec) die("libavcodec has no mpeg4 encoder");
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = kWidth;
  c->height = kHeight;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, kRate};
  c->framerate = AVRational{kRate, 1};
  c->gop_size = kGop;
  c->max_b_frames = 0;
  c->thread_count = 1;
  c->flags |= AV_CODEC_FLAG_QSCALE;
  c->global_quality = quant * FF_QP2LAMBDA;
  av_opt_set(c, "motion_est", "zero", AV_OPT_SEARCH_CHILDREN);
  // No scene-change intra pictures: intra VOPs exactly every GOP, as ours.
  av_opt_set_int(c, "sc_threshold", 1000000000, AV_OPT_SEARCH_CHILDREN);
  if (rd_decision) av_opt_set(c, "mbd", "rd", AV_OPT_SEARCH_CHILDREN);
  if (avcodec_open2(c, codec, nullptr) < 0) die("cannot open libavcodec's mpeg4 encoder");
  return c;
}

// One round of libavcodec's mpeg4 encoder over the pictures.
void av_mpeg4_round(const Pictures& p, int quant, bool rd_decision, Run* run) {
  AVCodecContext* c = open_av_mpeg4(quant, rd_decision);
  std::vector<AVFrame*> frames(static_cast<size_t>(p.frames));
  for (int n = 0; n < p.frames; ++n) {
    frames[n] = wrap_picture(p.planar_at(n), p.size);
    frames[n]->quality = quant * FF_QP2LAMBDA;
  }
  AVPacket* pkt = av_packet_alloc();
  run->units.clear();
  size_t bytes = 0;
  double t = 0;
  for (int n = -g_warmup * p.frames; n <= p.frames; ++n) {
    const int k = (n + g_warmup * p.frames) % p.frames;
    AVFrame* f = n < p.frames ? frames[k] : nullptr;  // null: drain
    if (f) f->pts = n + g_warmup * p.frames;
    double t0 = cpu_seconds();
    avcodec_send_frame(c, f);
    for (;;) {
      const int rc = avcodec_receive_packet(c, pkt);
      if (n >= 0) t += cpu_seconds() - t0;
      if (rc != 0) break;
      if (n < 0) {
        av_packet_unref(pkt);
        t0 = cpu_seconds();
        continue;
      }
      // Keeping the packet is not the coder's work.
      run->units.emplace_back(pkt->data, pkt->data + pkt->size);
      bytes += static_cast<size_t>(pkt->size);
      av_packet_unref(pkt);
      t0 = cpu_seconds();
    }
  }
  av_packet_free(&pkt);
  for (AVFrame*& f : frames) av_frame_free(&f);
  avcodec_free_context(&c);
  run->bytes = bytes;
  run->seconds = std::min(run->seconds, t);
  run->rounds.push_back(t);
}

// Decodes MPEG-4 pictures with libavcodec and measures them against the
// source (and, when given, against our coder's reconstruction).
void decode_mpeg4(const Pictures& p, Run* run) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->thread_count = 1;
  if (avcodec_open2(c, codec, nullptr) < 0) die("cannot open libavcodec's mpeg4 decoder");
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  Distortion d;
  std::vector<uint8_t> pic(p.size);
  int n = 0, equal = 0;
  g_av_warnings = 0;
  g_count_av = true;
  auto take = [&]() {
    while (avcodec_receive_frame(c, f) == 0) {
      if (n < p.frames) {
        av_image_copy_to_buffer(pic.data(), static_cast<int>(pic.size()), f->data, f->linesize,
                                AV_PIX_FMT_YUV420P, kWidth, kHeight, 1);
        d.add(p.planar_at(n), pic.data());
        if (!run->recon_hash.empty() && fnv1a(pic.data(), pic.size()) == run->recon_hash[n])
          ++equal;
      }
      ++n;
      av_frame_unref(f);
    }
  };
  for (const auto& u : run->units) {
    av_new_packet(pkt, static_cast<int>(u.size()));
    std::memcpy(pkt->data, u.data(), u.size());
    if (avcodec_send_packet(c, pkt) < 0) ++g_av_warnings;
    av_packet_unref(pkt);
    take();
  }
  avcodec_send_packet(c, nullptr);
  take();
  g_count_av = false;
  if (n != p.frames) {
    std::fprintf(stderr, "  decoder: %d pictures out of %d\n", n, p.frames);
    ++g_av_warnings;
  }
  run->decode_warnings = g_av_warnings;
  run->psnr_y = d.psnr_y();
  run->psnr_yuv = d.psnr_yuv();
  run->recon_equal = run->recon_hash.empty() ? -1 : equal;
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
}

// ---- our MPEG-4 coder ---------------------------------------------------------------

void our_mpeg4_round(const Pictures& p, int quant, bool zarn3, Run* run) {
  MP4encodeParams prm{};
  prm.width = kWidth;
  prm.height = kHeight;
  prm.quant = static_cast<uint16_t>(quant);
  prm.gop = kGop;
  prm.time_resolution = kRate;
  prm.input_layout = zarn3 ? MP4_LAYOUT_ZARN3 : MP4_LAYOUT_PLANAR;
  std::memset(prm.mask, 1, sizeof prm.mask);
  MP4encodeContext* ctx = MP4encodeOPEN(&prm);
  if (!ctx) die("MP4encodeOPEN: %s", MP4encodeLastError());
  std::vector<uint8_t> out(MP4encodeMaxFrameBytes(kWidth, kHeight));
  std::vector<uint8_t> recon(p.size);
  run->units.clear();
  run->recon_hash.clear();
  size_t bytes = 0;
  double t = 0;
  for (int n = -g_warmup * p.frames; n < p.frames; ++n) {
    const int k = (n + g_warmup * p.frames) % p.frames;
    const uint8_t* src = zarn3 ? p.zarn3_at(k) : p.planar_at(k);
    MP4encodeStats st;
    const double t0 = cpu_seconds();
    const int size = MP4encodeENCODE(ctx, out.data(), out.size(), src, MP4_FRAME_AUTO, &st);
    const double t1 = cpu_seconds();
    if (size < 0) die("MP4encodeENCODE: %s", MP4encodeLastError());
    if (n < 0) continue;
    t += t1 - t0;
    run->units.emplace_back(out.begin(), out.begin() + size);
    MP4encodeReconstruction(ctx, recon.data(), recon.size());
    run->recon_hash.push_back(fnv1a(recon.data(), recon.size()));
    bytes += static_cast<size_t>(size);
  }
  MP4encodeCLOSE(ctx);
  run->bytes = bytes;
  run->seconds = std::min(run->seconds, t);
  run->rounds.push_back(t);
}

// ---- JPEG ---------------------------------------------------------------------

void our_jpeg_round(const Pictures& p, Run* run) {
  MJPEGHandle* h = MJPEGencodeOPEN(nullptr);
  if (!h || MJPEGencodeSIZE(h, kWidth, kHeight) != 0) die("MJPEGencodeOPEN failed");
  std::vector<uint8_t> out(dv::jcodec_max_size(kWidth, kHeight));
  init_stream_table();  // built once per process, as on the device
  run->units.clear();
  size_t bytes = 0;
  double t = 0;
  for (int n = -g_warmup * p.frames; n < p.frames; ++n) {
    const int k = (n + g_warmup * p.frames) % p.frames;
    uint8_t stats[16];
    const double t0 = cpu_seconds();
    const int size =
        MJPEGencodeENCODE(h, out.data(), p.zarn3_at(k), 0, stats, static_cast<int>(out.size()));
    const double t1 = cpu_seconds();
    if (size <= 0) die("MJPEGencodeENCODE failed");
    if (n < 0) continue;
    t += t1 - t0;
    run->units.emplace_back(out.begin(), out.begin() + size);
    bytes += static_cast<size_t>(size);
  }
  MJPEGencodeCLOSE(h);
  run->bytes = bytes;
  run->seconds = std::min(run->seconds, t);
  run->rounds.push_back(t);
}

// Natural (row-major) position of the k-th coefficient in zigzag order.
const int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                               12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                               35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                               58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// quality < 0: our stream's format (our quantisation table, scaled by
// -quality percent, for all planes; the luminance Huffman tables for chroma
// too), to tell the cost of the format from the cost of the coder.
void turbo_jpeg_round(const Pictures& p, int quality, J_DCT_METHOD method, Run* run) {
  jpeg_compress_struct c;
  jpeg_error_mgr jerr;
  c.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&c);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  if (quality > 0) {
    jpeg_set_quality(&c, quality, TRUE);
  } else {
    unsigned int basic[64];
    for (int k = 0; k < 64; ++k) basic[kNaturalOrder[k]] = qtable[k];
    jpeg_add_quant_table(&c, 0, basic, -quality, TRUE);
    for (int k = 0; k < 3; ++k) {
      c.comp_info[k].quant_tbl_no = 0;
      c.comp_info[k].dc_tbl_no = 0;
      c.comp_info[k].ac_tbl_no = 0;
    }
  }
  c.raw_data_in = TRUE;
  c.dct_method = method;
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
  for (int k = 1; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  std::vector<uint8_t> out(dv::jcodec_max_size(kWidth, kHeight) * 2);
  run->units.clear();
  size_t bytes = 0;
  double t = 0;
  JSAMPROW y[16], cb[8], cr[8];
  JSAMPARRAY planes[3] = {y, cb, cr};
  for (int n = -g_warmup * p.frames; n < p.frames; ++n) {
    const uint8_t* yp = p.planar_at((n + g_warmup * p.frames) % p.frames);
    const uint8_t* up = yp + kWidth * kHeight;
    const uint8_t* vp = up + kWidth * kHeight / 4;
    unsigned char* buf = out.data();
    unsigned long size = out.size();
    const double t0 = cpu_seconds();
    jpeg_mem_dest(&c, &buf, &size);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      const unsigned row = c.next_scanline;
      for (int i = 0; i < 16; ++i) y[i] = const_cast<uint8_t*>(yp + (row + i) * kWidth);
      for (int i = 0; i < 8; ++i) {
        cb[i] = const_cast<uint8_t*>(up + (row / 2 + i) * (kWidth / 2));
        cr[i] = const_cast<uint8_t*>(vp + (row / 2 + i) * (kWidth / 2));
      }
      jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    const double t1 = cpu_seconds();
    if (buf != out.data()) die("libjpeg-turbo outgrew the output buffer");
    if (n < 0) continue;
    t += t1 - t0;
    run->units.emplace_back(out.begin(), out.begin() + size);
    bytes += size;
  }
  jpeg_destroy_compress(&c);
  run->bytes = bytes;
  run->seconds = std::min(run->seconds, t);
  run->rounds.push_back(t);
}

// Decodes JPEG pictures with libjpeg-turbo (raw 4:2:0 out, no upsampling)
// and measures them against the source.
void decode_jpeg(const Pictures& p, Run* run) {
  Distortion d;
  std::vector<uint8_t> pic(p.size);
  int warnings = 0;
  for (int n = 0; n < p.frames; ++n) {
    const auto& u = run->units[n];
    jpeg_decompress_struct c;
    jpeg_error_mgr jerr;
    c.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, u.data(), u.size());
    jpeg_read_header(&c, TRUE);
    if (c.image_width != kWidth || c.image_height != kHeight || c.num_components != 3 ||
        c.comp_info[0].h_samp_factor != 2 || c.comp_info[0].v_samp_factor != 2 ||
        c.comp_info[1].h_samp_factor != 1 || c.comp_info[2].v_samp_factor != 1) {
      die("%s: picture %d is not 704x288 4:2:0", run->label.c_str(), n);
    }
    c.raw_data_out = TRUE;
    jpeg_start_decompress(&c);
    uint8_t* yp = pic.data();
    uint8_t* up = yp + kWidth * kHeight;
    uint8_t* vp = up + kWidth * kHeight / 4;
    JSAMPROW y[16], cb[8], cr[8];
    JSAMPARRAY planes[3] = {y, cb, cr};
    while (c.output_scanline < c.output_height) {
      const unsigned row = c.output_scanline;
      for (int i = 0; i < 16; ++i) y[i] = yp + (row + i) * kWidth;
      for (int i = 0; i < 8; ++i) {
        cb[i] = up + (row / 2 + i) * (kWidth / 2);
        cr[i] = vp + (row / 2 + i) * (kWidth / 2);
      }
      jpeg_read_raw_data(&c, planes, 16);
    }
    jpeg_finish_decompress(&c);
    warnings += static_cast<int>(jerr.num_warnings);
    jpeg_destroy_decompress(&c);
    d.add(p.planar_at(n), pic.data());
  }
  run->decode_warnings = warnings;
  run->psnr_y = d.psnr_y();
  run->psnr_yuv = d.psnr_yuv();
}

// ---- statistics ---------------------------------------------------------------

struct Spread {
  double median = 0, lo = 0, hi = 0;
};

Spread spread_of(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  s.lo = v.front();
  s.hi = v.back();
  return s;
}

// Least-squares cubic through (x, y): coefficients c0 + c1 x + c2 x^2 + c3 x^3.
std::vector<double> cubic_fit(const std::vector<double>& x, const std::vector<double>& y) {
  double a[4][5] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    double p[7];
    p[0] = 1;
    for (int k = 1; k < 7; ++k) p[k] = p[k - 1] * x[i];
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) a[r][c] += p[r + c];
      a[r][4] += p[r] * y[i];
    }
  }
  for (int c = 0; c < 4; ++c) {  // Gauss-Jordan with partial pivoting
    int best = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[best][c])) best = r;
    for (int k = 0; k < 5; ++k) std::swap(a[c][k], a[best][k]);
    for (int r = 0; r < 4; ++r) {
      if (r == c || a[c][c] == 0) continue;
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 5; ++k) a[r][k] -= f * a[c][k];
    }
  }
  std::vector<double> coef(4);
  for (int r = 0; r < 4; ++r) coef[r] = a[r][r] == 0 ? 0 : a[r][4] / a[r][r];
  return coef;
}

double cubic_integral(const std::vector<double>& c, double lo, double hi) {
  auto prim = [&](double x) {
    return c[0] * x + c[1] * x * x / 2 + c[2] * x * x * x / 3 + c[3] * x * x * x * x / 4;
  };
  return prim(hi) - prim(lo);
}

// Monotone piecewise cubic (Fritsch-Carlson Hermite) through (x, y), x
// strictly rising, integrated from lo to hi (within the points' range).
double pchip_integral(const std::vector<double>& x, const std::vector<double>& y, double lo,
                      double hi) {
  const size_t n = x.size();
  std::vector<double> h(n - 1), delta(n - 1), d(n);
  for (size_t k = 0; k + 1 < n; ++k) {
    h[k] = x[k + 1] - x[k];
    delta[k] = (y[k + 1] - y[k]) / h[k];
  }
  for (size_t k = 1; k + 1 < n; ++k) {
    if (delta[k - 1] * delta[k] <= 0) continue;  // d stays 0 at a turn
    const double w1 = 2 * h[k] + h[k - 1], w2 = h[k] + 2 * h[k - 1];
    d[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k]);
  }
  // Ends: the three-point slope, kept in the sign (and within three times)
  // of the end interval's.
  auto end_slope = [](double h0, double h1, double d0, double d1) {
    double e = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
    if (e * d0 <= 0) return 0.0;
    if (d0 * d1 <= 0 && std::fabs(e) > 3 * std::fabs(d0)) return 3 * d0;
    return e;
  };
  if (n == 2) {
    d[0] = d[1] = delta[0];
  } else {
    d[0] = end_slope(h[0], h[1], delta[0], delta[1]);
    d[n - 1] = end_slope(h[n - 2], h[n - 3], delta[n - 2], delta[n - 3]);
  }
  // Each piece's integral from x[k] to t, in closed form of the Hermite
  // basis.
  auto piece = [&](size_t k, double t) {
    const double s = (t - x[k]) / h[k], s2 = s * s, s3 = s2 * s, s4 = s3 * s;
    const double i00 = s4 / 2 - s3 + s, i10 = s4 / 4 - 2 * s3 / 3 + s2 / 2;
    const double i01 = -s4 / 2 + s3, i11 = s4 / 4 - s3 / 3;
    return h[k] * (y[k] * i00 + h[k] * d[k] * i10 + y[k + 1] * i01 + h[k] * d[k + 1] * i11);
  };
  double sum = 0;
  for (size_t k = 0; k + 1 < n; ++k) {
    const double a = std::max(lo, x[k]), b = std::min(hi, x[k + 1]);
    if (b > a) sum += piece(k, b) - piece(k, a);
  }
  return sum;
}

// Bjontegaard's averages between two rate-distortion curves (at least four
// points each): the mean rate difference at equal quality, in percent
// (positive: ours needs more bytes), and the mean quality difference at
// equal rate, in dB (positive: ours is better), over the range both cover.
//
// kPiecewise interpolates each curve with a monotone piecewise cubic, as the
// video coding standards' common test conditions compute BD-rate today.
// kPolynomial is the original least-squares cubic: over eight quantisers
// whose curve bends sharply (sensor noise coded at the lowest quantisers,
// little else at the highest) its fit misses the points by more than the
// two coders differ. On a still scene with grain of deviation 3 it called
// our coder 17.5% worse where each of our points lay above the peer's curve
// (piecewise: 12.8% better).
enum class BdFit { kPiecewise, kPolynomial };

struct Bd {
  double rate_pct = 0, psnr_db = 0;
  bool valid = false;
};

Bd bjontegaard(const std::vector<RdPoint>& ours, const std::vector<RdPoint>& peer, bool luma,
               BdFit fit) {
  Bd bd;
  if (ours.size() < 4 || peer.size() < 4) return bd;
  auto axes = [&](const std::vector<RdPoint>& pts, std::vector<double>* lr,
                  std::vector<double>* q) {
    for (const RdPoint& p : pts) {
      lr->push_back(std::log10(p.bytes));
      q->push_back(luma ? p.psnr_y : p.psnr_yuv);
    }
  };
  std::vector<double> r1, q1, r2, q2;
  axes(ours, &r1, &q1);
  axes(peer, &r2, &q2);
  const double qlo =
      std::max(*std::min_element(q1.begin(), q1.end()), *std::min_element(q2.begin(), q2.end()));
  const double qhi =
      std::min(*std::max_element(q1.begin(), q1.end()), *std::max_element(q2.begin(), q2.end()));
  const double rlo =
      std::max(*std::min_element(r1.begin(), r1.end()), *std::min_element(r2.begin(), r2.end()));
  const double rhi =
      std::min(*std::max_element(r1.begin(), r1.end()), *std::max_element(r2.begin(), r2.end()));
  if (qhi <= qlo || rhi <= rlo) return bd;
  // The integral of y over x from lo to hi, by the chosen fit; the
  // piecewise fit needs x strictly rising (a point that does not raise x
  // above the last kept one is left out).
  auto integral = [fit](const std::vector<double>& x, const std::vector<double>& y, double lo,
                        double hi) {
    if (fit == BdFit::kPolynomial) return cubic_integral(cubic_fit(x, y), lo, hi);
    std::vector<size_t> order(x.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return x[a] < x[b]; });
    std::vector<double> xs, ys;
    for (size_t i : order) {
      if (!xs.empty() && x[i] <= xs.back()) continue;
      xs.push_back(x[i]);
      ys.push_back(y[i]);
    }
    return xs.size() < 2 ? 0.0 : pchip_integral(xs, ys, lo, hi);
  };
  const double dr = (integral(q1, r1, qlo, qhi) - integral(q2, r2, qlo, qhi)) / (qhi - qlo);
  const double dq = (integral(r1, q1, rlo, rhi) - integral(r2, q2, rlo, rhi)) / (rhi - rlo);
  bd.rate_pct = (std::pow(10.0, dr) - 1) * 100;
  bd.psnr_db = dq;
  bd.valid = true;
  return bd;
}

// ---- report ---------------------------------------------------------------------

struct Options {
  int frames = 100;
  int rounds = 7;
  std::string material;  // folder of <kind>.yuv sequences
  bool tuned = true;     // also the built-in scenes the coders were tuned on
  bool mpeg4 = true, jpeg = true;
  bool strict = false;
  unsigned seed = 1;
};

int g_missed = 0;
std::vector<std::string> g_summary;

void goal(bool met, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::printf("  %s: %s\n", line, met ? "met" : "NOT MET");
  if (!met) ++g_missed;
}

// Ours and the peer, back to back in an order drawn per round, each round's
// time measured afresh; the peer's time over ours per round.
template <class Ours, class Peer>
Spread paired_rounds(int rounds, std::mt19937* rng, Ours ours, Peer peer) {
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double to = 0, tp = 0;
    if ((*rng)() & 1) {
      to = ours();
      tp = peer();
    } else {
      tp = peer();
      to = ours();
    }
    ratios.push_back(tp / to);
  }
  return spread_of(ratios);
}

const int kMpeg4Quants[] = {2, 3, 4, 5, 6, 8, 10, 12};
const int kJpegQualities[] = {30, 40, 50, 60, 70, 80, 90};

void bench_mpeg4(const Pictures& p, const Options& o, std::mt19937* rng, bool goals) {
  std::printf("MPEG-4, %s (GOP %d, no B-frames, zero motion vectors, one thread)\n", p.name, kGop);
  // Rate-distortion: one pass per quantiser from a fresh stream.
  const int warmup = g_warmup;
  g_warmup = 0;
  std::vector<RdPoint> ours_rd, peer_rd;
  Run ours_q4;
  std::printf("  %8s %14s %8s %9s   %14s %8s %9s\n", "quant", "ours bytes/f", "PSNR-Y", "PSNR-YUV",
              "peer bytes/f", "PSNR-Y", "PSNR-YUV");
  for (int q : kMpeg4Quants) {
    Run ours, peer;
    our_mpeg4_round(p, q, false, &ours);
    decode_mpeg4(p, &ours);
    av_mpeg4_round(p, q, false, &peer);
    decode_mpeg4(p, &peer);
    ours_rd.push_back({q, static_cast<double>(ours.bytes), ours.psnr_y, ours.psnr_yuv});
    peer_rd.push_back({q, static_cast<double>(peer.bytes), peer.psnr_y, peer.psnr_yuv});
    std::printf("  %8d %14.1f %8.2f %9.2f   %14.1f %8.2f %9.2f\n", q, ours.per_frame(), ours.psnr_y,
                ours.psnr_yuv, peer.per_frame(), peer.psnr_y, peer.psnr_yuv);
    if (q == kQuant) ours_q4 = ours;
  }
  g_warmup = warmup;

  // Speed at quantiser 4: paired rounds.
  const Spread sp = paired_rounds(
      o.rounds, rng,
      [&] {
        Run r;
        our_mpeg4_round(p, kQuant, false, &r);
        return r.rounds.back();
      },
      [&] {
        Run r;
        av_mpeg4_round(p, kQuant, false, &r);
        return r.rounds.back();
      });
  std::printf(
      "  speed ours/libavcodec at quantiser %d: median %.2fx, range %.2fx..%.2fx (%d paired "
      "rounds)\n",
      kQuant, sp.median, sp.lo, sp.hi, o.rounds);
  const Bd bdy = bjontegaard(ours_rd, peer_rd, true, BdFit::kPiecewise);
  const Bd bdc = bjontegaard(ours_rd, peer_rd, false, BdFit::kPiecewise);
  const Bd bdy_poly = bjontegaard(ours_rd, peer_rd, true, BdFit::kPolynomial);
  const Bd bdc_poly = bjontegaard(ours_rd, peer_rd, false, BdFit::kPolynomial);
  std::printf(
      "  BD-rate ours vs libavcodec: PSNR-Y %+.1f%% (%+.2f dB), all planes %+.1f%% (%+.2f dB)\n",
      bdy.rate_pct, bdy.psnr_db, bdc.rate_pct, bdc.psnr_db);
  std::printf(
      "  the same by one least-squares cubic: PSNR-Y %+.1f%% (%+.2f dB), all planes %+.1f%% "
      "(%+.2f dB)\n",
      bdy_poly.rate_pct, bdy_poly.psnr_db, bdc_poly.rate_pct, bdc_poly.psnr_db);
  // A cliff: a quantiser step where our size falls much more than the
  // peer's does (or rises).
  double worst = 0;
  int worst_q = 0;
  for (size_t i = 0; i + 1 < ours_rd.size(); ++i) {
    const double ours_step = ours_rd[i].bytes / ours_rd[i + 1].bytes;
    const double peer_step = peer_rd[i].bytes / peer_rd[i + 1].bytes;
    const double excess = ours_rd[i + 1].bytes >= ours_rd[i].bytes ? 1e9 : ours_step / peer_step;
    if (excess > worst) {
      worst = excess;
      worst_q = ours_rd[i].setting;
    }
  }
  std::printf(
      "  steepest step of our sizes against the peer's: quantiser %d -> next, %.2fx the peer's "
      "fall\n",
      worst_q, worst);
  // Our decoded stream: libavcodec reads it without a word and rebuilds our
  // reconstruction; the device's layout gives the same bytes.
  Run zarn3;
  g_warmup = 0;
  our_mpeg4_round(p, kQuant, true, &zarn3);
  g_warmup = warmup;
  const bool clean = ours_q4.decode_warnings == 0 && ours_q4.recon_equal == p.frames &&
                     zarn3.units == ours_q4.units;
  std::printf("  our stream: %s, %d of %d pictures equal our reconstruction, ZARN3 input %s\n",
              ours_q4.decode_warnings ? "libavcodec WARNED" : "decodes without warnings",
              ours_q4.recon_equal, p.frames,
              zarn3.units == ours_q4.units ? "gives the same bytes" : "DIFFERS");
  if (!clean) ++g_missed;
  char line[256];
  std::snprintf(
      line, sizeof line,
      "%-24s MPEG-4 speed %.2fx (%.2f..%.2f), BD-rate Y %+.1f%% all %+.1f%% (one cubic: Y "
      "%+.1f%% all %+.1f%%), steepest %.2f",
      p.name, sp.median, sp.lo, sp.hi, bdy.rate_pct, bdc.rate_pct, bdy_poly.rate_pct,
      bdc_poly.rate_pct, worst);
  g_summary.push_back(line);
  if (goals) {
    goal(sp.median >= 2.0, "goal speed >= 2.0x libavcodec (median of paired rounds %.2fx)",
         sp.median);
    goal(bdy.valid && bdy.rate_pct <= 0.0,
         "goal BD-rate (PSNR-Y) no worse than libavcodec (%+.1f%%)", bdy.rate_pct);
    goal(worst <= 1.5, "goal no cliff: no quantiser step falls over 1.5x the peer's (%.2fx)",
         worst);
  }
  std::printf("\n");
}

void bench_jpeg(const Pictures& p, const Options& o, std::mt19937* rng, bool goals) {
  std::printf("JPEG, %s (4:2:0 baseline, no colour conversion, libjpeg-turbo islow)\n", p.name);
  const int warmup = g_warmup;
  g_warmup = 0;
  Run ours;
  our_jpeg_round(p, &ours);
  decode_jpeg(p, &ours);
  std::vector<RdPoint> rd;
  auto measure = [&](int q) {
    for (const RdPoint& x : rd)
      if (x.setting == q) return x;
    Run r;
    turbo_jpeg_round(p, q, JDCT_ISLOW, &r);
    decode_jpeg(p, &r);
    rd.push_back({q, static_cast<double>(r.bytes), r.psnr_y, r.psnr_yuv});
    return rd.back();
  };
  for (int q : kJpegQualities) measure(q);
  // Our coder writes one fixed table: its curve is one point, and the
  // Bjontegaard average over the peer's range comes down to the distance of
  // that point from the peer's curve. When our size lies outside the peer's
  // 30..90 range, the curve is extended to reach it.
  auto bytes_of = [&](int q) { return measure(q).bytes; };
  for (int q = 95; q <= 100 && bytes_of(90) < static_cast<double>(ours.bytes); q += 5) measure(q);
  for (int q = 20; q >= 5 && bytes_of(30) > static_cast<double>(ours.bytes); q -= 10) measure(q);
  std::sort(rd.begin(), rd.end(),
            [](const RdPoint& a, const RdPoint& b) { return a.setting < b.setting; });
  std::printf("  %8s %14s %8s %9s\n", "quality", "bytes/frame", "PSNR-Y", "PSNR-YUV");
  for (const RdPoint& x : rd)
    std::printf("  %8d %14.1f %8.2f %9.2f\n", x.setting, x.bytes / p.frames, x.psnr_y, x.psnr_yuv);
  std::printf("  %8s %14.1f %8.2f %9.2f\n", "ours", ours.per_frame(), ours.psnr_y, ours.psnr_yuv);
  // "our tbl" below: libjpeg-turbo with our quantisation table.
  // libjpeg-turbo writing our format (our table for all planes, the
  // luminance Huffman tables for chroma too): tells what the fixed table
  // costs apart from how our coder rounds.
  Run same;
  turbo_jpeg_round(p, -100, JDCT_ISLOW, &same);
  decode_jpeg(p, &same);
  std::printf("  %8s %14.1f %8.2f %9.2f\n", "our tbl", same.per_frame(), same.psnr_y,
              same.psnr_yuv);
  g_warmup = warmup;
  bool ex = false;
  int lo = 0, hi = 0;
  const double py = psnr_at(rd, static_cast<double>(ours.bytes), true, &ex, &lo, &hi);
  const double pc = psnr_at(rd, static_cast<double>(ours.bytes), false, &ex, &lo, &hi);
  const double dy = ours.psnr_y - py, dc = ours.psnr_yuv - pc;
  std::printf(
      "  at our size, ours - libjpeg-turbo: PSNR-Y %+.2f dB, all planes %+.2f dB (qualities "
      "%d..%d%s)\n",
      dy, dc, lo, hi, ex ? ", extrapolated" : "");
  // Speed against the quality whose size is closest to ours.
  int q = rd.front().setting;
  for (const RdPoint& x : rd)
    if (std::fabs(x.bytes - ours.bytes) < std::fabs(measure(q).bytes - ours.bytes)) q = x.setting;
  const Spread sp = paired_rounds(
      o.rounds, rng,
      [&] {
        Run r;
        our_jpeg_round(p, &r);
        return r.rounds.back();
      },
      [&] {
        Run r;
        turbo_jpeg_round(p, q, JDCT_ISLOW, &r);
        return r.rounds.back();
      });
  std::printf(
      "  speed ours/libjpeg-turbo q%d: median %.2fx, range %.2fx..%.2fx (%d paired rounds)\n", q,
      sp.median, sp.lo, sp.hi, o.rounds);
  std::printf("  our pictures: %s\n", ours.decode_warnings
                                          ? "libjpeg-turbo WARNED while decoding them"
                                          : "libjpeg-turbo decodes them without warnings");
  if (ours.decode_warnings) ++g_missed;
  char line[256];
  std::snprintf(line, sizeof line,
                "%-24s JPEG   speed %.2fx (%.2f..%.2f), at equal bytes Y %+.2f dB all %+.2f dB",
                p.name, sp.median, sp.lo, sp.hi, dy, dc);
  g_summary.push_back(line);
  if (goals) {
    goal(sp.median >= 1.3, "goal speed >= 1.3x libjpeg-turbo (median of paired rounds %.2fx)",
         sp.median);
    goal(dy >= -0.3 - 0.005, "goal PSNR-Y within 0.3 dB of libjpeg-turbo at equal bytes (%+.2f dB)",
         dy);
  }
  std::printf("\n");
}

bool load_sequence(Pictures* p, const std::string& path, int max_frames) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  p->size = dv::yuv420_size(kWidth, kHeight);
  p->planar.resize(p->size * max_frames);
  const size_t got = std::fread(p->planar.data(), p->size, max_frames, f);
  std::fclose(f);
  if (got == 0) die("%s holds no 704x288 picture", path.c_str());
  p->frames = static_cast<int>(got);
  p->planar.resize(p->size * got);
  p->zarn3.resize(p->size * got);
  for (size_t n = 0; n < got; ++n)
    dv::planar_to_zarn3(p->planar_at(static_cast<int>(n)), p->zarn3.data() + p->size * n, kWidth,
                        kHeight);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--frames") {
      o.frames = std::atoi(value().c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(value().c_str());
    } else if (a == "--material") {
      o.material = value();
    } else if (a == "--no-tuned") {
      o.tuned = false;
    } else if (a == "--codec") {
      const std::string s = value();
      o.mpeg4 = s == "mpeg4" || s == "all";
      o.jpeg = s == "jpeg" || s == "all";
      if (!o.mpeg4 && !o.jpeg) die("--codec mpeg4|jpeg|all");
    } else if (a == "--warmup") {
      g_warmup = std::atoi(value().c_str());
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 0));
    } else if (a == "--strict") {
      o.strict = true;
    } else {
      die("usage: codec_bench [--material DIR] [--no-tuned] [--frames N] [--rounds R] "
          "[--codec mpeg4|jpeg|all] [--warmup P] [--seed S] [--strict]");
    }
  }
  if (o.frames < 1 || o.frames > 100000 || o.rounds < 1 || g_warmup < 0 || g_warmup > 100)
    die("bad --frames, --rounds or --warmup");
  av_log_set_callback(av_log_counter);
  std::printf(
      "codec_bench: %dx%d, up to %d pictures per sequence, one thread, processor time of the "
      "coding calls;\nspeed: %d paired rounds (ours and the peer back to back, order drawn per "
      "round, each after %d warm-up pass(es)), median and range of the ratios\n\n",
      kWidth, kHeight, o.frames, o.rounds, g_warmup);
  std::mt19937 rng(o.seed);
  struct Seq {
    std::string name;
    bool goals;
  };
  std::vector<Seq> seqs;
  if (!o.material.empty()) {
    for (const char* kind : {"still", "moving", "pattern", "textured", "lowlight"})
      seqs.push_back({kind, true});
  }
  if (o.tuned) {
    // The built-in scenes the coders' tables and thresholds were tuned on:
    // reported for comparison, goals count on the independent material.
    seqs.push_back({"tuned-still", o.material.empty()});
    seqs.push_back({"tuned-motion", o.material.empty()});
    seqs.push_back({"tuned-noisy", o.material.empty()});
  }
  int measured = 0;
  for (const Seq& s : seqs) {
    Pictures p;
    std::string label;
    if (s.name.rfind("tuned-", 0) == 0) {
      label = s.name + " (tuning set)";
      dv::mp4::Scene scene = s.name == "tuned-still"    ? dv::mp4::Scene::kStill
                             : s.name == "tuned-motion" ? dv::mp4::Scene::kMotion
                                                        : dv::mp4::Scene::kNoisy;
      make_pictures(&p, scene, o.frames);
    } else {
      label = s.name;
      if (!load_sequence(&p, o.material + "/" + s.name + ".yuv", o.frames)) {
        std::printf("%s: no %s/%s.yuv, left out\n\n", s.name.c_str(), o.material.c_str(),
                    s.name.c_str());
        continue;
      }
    }
    p.name = label.c_str();
    ++measured;
    if (o.mpeg4) bench_mpeg4(p, o, &rng, s.goals);
    if (o.jpeg) bench_jpeg(p, o, &rng, s.goals);
  }
  free_stream_table();
  if (measured == 0) die("no sequence measured");
  std::printf(
      "Summary (median and range of paired speed ratios; BD-rate > 0: ours needs more bytes):\n");
  for (const std::string& l : g_summary) std::printf("  %s\n", l.c_str());
  std::printf("%s\n", g_missed ? "Some goals were NOT met." : "All goals met.");
  return o.strict && g_missed ? 1 : 0;
}
