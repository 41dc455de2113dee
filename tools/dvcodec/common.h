// What the dvcodec commands share: the parsed command line and its number
// options, the way a run fails (a message, and the files it created
// removed), the bookkeeping that keeps an output from overwriting an input or
// another output, the picture input, and the quality figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/dvcodec/video_input.h"

namespace dv::codec {

// Exit status: 0 done, 1 bad input or failed output, 2 bad command line.
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// A command line after parsing: the file arguments, and the options (long
// names) with their values in the order given.
struct Args {
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> opts;

  bool has(const char* name) const;
  // The last value given for name, or null.
  const char* get(const char* name) const;
};

// "dvcodec: <text>" and a hint on standard error; exits with kExitUsage.
[[noreturn]] void usage_error(const std::string& text);

// Option name as a whole decimal number within [lo, hi], def when it was not
// given; a bad value is a usage error.
long long number(const Args& a, const char* name, long long lo, long long hi, long long def);

// Ends a run that failed: "dvcodec: <text>" on standard error, every file
// this run created removed. Returns kExitError.
int fail(const std::string& text);

// Counts fd's file among those this run reads or writes (no output may be
// one of them).
void remember(int fd);

// Creates an output file ("wb") that is none of this run's files, and
// remembers it for the clean-up of a failed run. Null with *err on failure.
FILE* create_file(const std::string& path, std::string* err);

// video_create() with the same checks and clean-up as create_file().
int create_video(VideoWriter* w, const std::string& path, int width, int height, int rate,
                 std::string* err);

bool write_bytes(FILE* f, const void* p, size_t n);

// Closes f; false (with *err) when a write failed.
bool close_file(FILE* f, const std::string& path, std::string* err);

// Opens the picture input named by the first file argument with --size and
// --zarn3 (zarn3_ok: the command takes ZARN3 input).
int open_pictures(const Args& a, VideoReader* r, bool zarn3_ok, std::string* err);

// Checks the size a coder accepts: multiples of 16 up to max_side.
int check_coder_size(const VideoReader& r, int max_side, std::string* err);

// Peak signal-to-noise ratio in dB of a squared error over samples (99 for
// no error at all), and the squared error of two pictures.
double psnr(double sse, double samples);
double sse(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace dv::codec
