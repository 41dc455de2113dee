/*
 * Holds the helpers that all commands share, tied together by two run-wide lists. g_created
 * records each output so that fail() can unlink it. g_files records the device and inode of each
 * regular file opened, so create_file and create_video can refuse an output that is already one of
 * them. Inputs must be opened (open_pictures calls remember) before outputs are created, or the
 * check cannot see them. Bad option values end the process with kExitUsage through usage_error,
 * while run failures return kExitError through fail().
 */
#include "tools/dvcodec/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace dv::codec {
namespace {

// Files created by this run; removed when the run fails.
std::vector<std::string> g_created;

void created(const std::string& path) { g_created.push_back(path); }

// Files this run reads or has written (device and inode): an output must be
// none of them, else opening it would destroy the input before it is read
// (and a failed run would then remove it).
std::vector<std::pair<dev_t, ino_t>> g_files;

// A path that does not exist cannot be an opened file, so a failed stat passes. Matching by device
// and inode also catches the same file reached through another name.
bool output_ok(const std::string& path, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;
  for (const auto& f : g_files) {
    if (f.first == st.st_dev && f.second == st.st_ino) {
      *err = path + ": is the input or another output of this run";
      return false;
    }
  }
  return true;
}

void error(const std::string& text) { std::fprintf(stderr, "dvcodec: %s\n", text.c_str()); }

}  // namespace

bool Args::has(const char* name) const {
  for (auto& o : opts)
    if (o.first == name) return true;
  return false;
}

// The scan does not stop at the first match, so the last occurrence wins: "--quant 3 --quant 5"
// gives "5".
const char* Args::get(const char* name) const {
  const char* v = nullptr;
  for (auto& o : opts)
    if (o.first == name) v = o.second.c_str();
  return v;
}

[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "dvcodec: %s\nTry 'dvcodec --help'.\n", text.c_str());
  std::exit(kExitUsage);
}

long long number(const Args& a, const char* name, long long lo, long long hi, long long def) {
  const char* v = a.get(name);
  if (!v) return def;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  // Rejects an empty value, trailing characters ("12x" stops at 'x'), overflow reported by errno,
  // out-of-range values, and a leading '+' or space, both of which strtoll would otherwise accept
  // ("+5" would parse as 5).
  if (*v == '\0' || *end != '\0' || errno != 0 || n < lo || n > hi || *v == '+' || *v == ' ') {
    usage_error(std::string("--") + name + ": expected a whole number from " + std::to_string(lo) +
                " to " + std::to_string(hi) + ", got '" + v + "'");
  }
  return n;
}

int fail(const std::string& text) {
  error(text);
  // Files are removed in the order they were created, and unlink failures are ignored.
  for (const std::string& p : g_created) ::unlink(p.c_str());
  return kExitError;
}

void remember(int fd) {
  struct stat st;
  // Non-regular files such as a terminal or a pipe are not recorded, so they never block an
  // output.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) g_files.emplace_back(st.st_dev, st.st_ino);
}

FILE* create_file(const std::string& path, std::string* err) {
  if (!output_ok(path, err)) return nullptr;
  // "wb" truncates the file, which is why output_ok has to run first.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *err = path + ": " + std::strerror(errno);
    return nullptr;
  }
  created(path);
  remember(fileno(f));
  return f;
}

int create_video(VideoWriter* w, const std::string& path, int width, int height, int rate,
                 std::string* err) {
  if (!output_ok(path, err)) return -1;
  if (video_create(w, path, width, height, rate, 1, err) != 0) {
    // If video_create made the file but failed, the file is closed and recorded for removal, but
    // it is not remembered as an open file.
    if (w->file) {  // created, but the header could not be written
      std::fclose(w->file);
      created(path);
    }
    w->file = nullptr;
    return -1;
  }
  created(path);
  remember(fileno(w->file));
  return 0;
}

bool write_bytes(FILE* f, const void* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

bool close_file(FILE* f, const std::string& path, std::string* err) {
  // An earlier write error on the stream counts even when fclose succeeds; errno may be stale in
  // that case, so the message is generic.
  const bool bad = std::ferror(f) != 0;
  const int rc = std::fclose(f);
  if (bad || rc != 0) {
    *err = path + ": " + (rc != 0 ? std::strerror(errno) : "write error");
    return false;
  }
  return true;
}

int open_pictures(const Args& a, VideoReader* r, bool zarn3_ok, std::string* err) {
  int w = 0, h = 0;
  if (const char* s = a.get("size")) {
    if (parse_size(s, &w, &h) != 0)
      usage_error(std::string("--size: expected WxH, got '") + s + "'");
  }
  if (a.has("zarn3") && !zarn3_ok) usage_error("--zarn3 is not an option of this command");
  // The size is checked only when --size was given; a Y4M input supplies its own size.
  if (a.has("size") && check_picture_size(w, h, err) != 0) return -1;
  if (video_open(r, a.files[0], w, h, err) != 0) return -1;
  // Standard input ("-") redirected from a regular file is recorded too, so no output can
  // overwrite it.
  remember(fileno(r->file));
  if (a.has("zarn3") && r->y4m) {
    *err = r->name + ": a Y4M file holds planar pictures; --zarn3 is for raw ZARN3 files";
    video_close(r);
    return -1;
  }
  return 0;
}

int check_coder_size(const VideoReader& r, int max_side, std::string* err) {
  const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
  // For example, 720x576 with a limit of 2048 passes both checks, while 1366x768 fails the second
  // because 1366 % 16 = 6.
  if (r.width < 16 || r.height < 16 || r.width > max_side || r.height > max_side) {
    *err = r.name + ": picture size " + size + " is out of range (each side 16 to " +
           std::to_string(max_side) + ")";
    return -1;
  }
  if (r.width % 16 != 0 || r.height % 16 != 0) {
    *err = r.name + ": picture size " + size + ": width and height must be multiples of 16";
    return -1;
  }
  return 0;
}

double psnr(double sse, double samples) {
  // Zero error gives the 99 dB cap. An error equal to the sample count (mean square error 1) gives
  // 10·log10(65025) ≈ 48.13 dB.
  if (sse <= 0) return 99.0;
  const double p = 10.0 * std::log10(255.0 * 255.0 * samples / sse);
  return p > 99.0 ? 99.0 : p;
}

double sse(const uint8_t* a, const uint8_t* b, size_t n) {
  // The sum is 64-bit because each term can be up to 65025, and a large picture would overflow 32
  // bits.
  uint64_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
    s += static_cast<uint64_t>(d * d);
  }
  return static_cast<double>(s);
}

}  // namespace dv::codec
