/*
 * Builds synthetic YUV 4:2:0 test pictures, converts them with planar_to_zarn3, scores pictures by
 * PSNR, and gives the tests a temporary folder, shell command runner and file I/O. make_planar
 * fills luma first and then chroma from one generator stream, so a scene and seed always give the
 * same bytes.
 */
#include "lib/jcodec/jcodec_test_util.h"

#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/devices/zarn3.h"

namespace dv::jtest {

namespace {

struct Lcg {
  uint32_t s;
  uint32_t next() {
    // A 32-bit generator that wraps mod 2^32; the low 8 bits are dropped because they repeat with
    // short periods, leaving a 24-bit result.
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
};

// Rounds by adding 0.5 and truncating, e.g. 254.6 gives 255; anything below 0 or above 255 is
// pinned to the end.
uint8_t clamp8(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

}  // namespace

std::vector<uint8_t> make_planar(int w, int h, Scene scene, uint32_t seed) {
  // Layout is the w*h luma plane, then U, then V, each (w/2)*(h/2); e.g. 32x16 gives 512 + 128 +
  // 128 = 768 bytes.
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  uint8_t* y = p.data();
  uint8_t* u = y + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  // One stream serves both loops, so kNoise chroma takes whatever follows the w*h luma draws.
  Lcg rng{seed};
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      double val = 128;
      switch (scene) {
        case Scene::kCamera: {
          // Sky gradient, a building with windows, a textured field, a round
          // object, a little sensor noise.
          val = 60 + 120.0 * r / h + 30 * std::sin(c * 0.02);
          // Each later step overwrites earlier ones: the field below 3h/4 covers the building, the
          // disc covers both, and the noise of -3..3 from rng % 7 is added last.
          if (c > w / 5 && c < w / 2 && r > h / 4) {
            val = 90 + ((c / 12 + r / 14) % 2 ? 40 : 0);
            if ((c % 24) > 14 && (r % 28) > 16) val = 210;
          }
          if (r > 3 * h / 4) val = 100 + 50 * std::sin(c * 0.7 + r * 0.3) * std::sin(r * 0.45);
          const double dx = c - 0.72 * w, dy = r - 0.45 * h;
          // Disc of radius 0.15h centred at (0.72w, 0.45h), shaded along dx + dy.
          if (dx * dx + dy * dy < (h * 0.15) * (h * 0.15)) val = 230 - 0.3 * (dx + dy);
          val += static_cast<int>(rng.next() % 7) - 3;
          break;
        }
        case Scene::kNoise:
          val = rng.next() & 0xFF;
          break;
        case Scene::kGrey:
          val = 128;
          break;
        case Scene::kCheckers:
          // (r ^ c) & 1 is the parity of r + c, giving a one-pixel checkerboard.
          val = ((r ^ c) & 1) ? 255 : 0;
          break;
        case Scene::kBars:
          // Stripes 7 pixels wide: columns 0..6 are 5, columns 7..13 are 250.
          val = (c / 7) % 2 ? 250 : 5;
          break;
      }
      y[static_cast<size_t>(r) * w + c] = clamp8(val);
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      double cu = 128, cv = 128;
      switch (scene) {
        case Scene::kCamera:
          cu = 128 + 40 * std::sin(c * 0.03) - (r > h / 3 ? 20 : 0);
          cv = 128 + 30 * std::cos(r * 0.05) + (c > w / 3 ? 25 : -10);
          break;
        case Scene::kNoise:
          cu = rng.next() & 0xFF;
          cv = rng.next() & 0xFF;
          break;
        case Scene::kGrey:
          break;
        case Scene::kCheckers:
          // U and V take opposite values on each chroma sample.
          cu = ((r ^ c) & 1) ? 0 : 255;
          cv = ((r ^ c) & 1) ? 255 : 0;
          break;
        case Scene::kBars:
          cu = (c / 5) % 2 ? 240 : 16;
          cv = 128;
          break;
      }
      u[static_cast<size_t>(r) * (w / 2) + c] = clamp8(cu);
      v[static_cast<size_t>(r) * (w / 2) + c] = clamp8(cv);
    }
  }
  return p;
}

std::vector<uint8_t> make_zarn3(int w, int h, Scene scene, uint32_t seed) {
  std::vector<uint8_t> planar = make_planar(w, h, scene, seed);
  std::vector<uint8_t> z(planar.size());
  // An empty vector reports a failed conversion.
  if (planar_to_zarn3(planar.data(), z.data(), w, h) != 0) z.clear();
  return z;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  // Identical arrays, and n of 0, give 99 rather than an infinite value.
  if (se == 0) return 99.0;
  // E.g. one byte that is off by 1: 10 * log10(65025) is about 48.1 dB.
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "jcodec_test.XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp rewrites the XXXXXX in place, so it needs this writable NUL-terminated copy; on
  // failure path_ stays empty and the destructor removes nothing.
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    // The error_code form reports failure through ec instead of throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
  }
}

int run_command(const std::string& command, std::string* output) {
  // Standard error is sent into the same pipe, so both streams are captured.
  std::string cmd = command + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) output->append(buf, n);
  const int status = pclose(f);
  // A child ended by a signal, and a failed popen, both give -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // False if the file could not be opened or the write failed.
  return static_cast<bool>(f);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace dv::jtest
