// dvcodec adpcm: one channel of a PCM WAV file through the audio streams'
// IMA ADPCM coder, block by block, with the decoded sound on request.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/audio/adpcm.h"
#include "lib/audio/audio.h"
#include "tools/dvcodec/audio_file.h"
#include "tools/dvcodec/commands.h"

namespace dv::codec {
namespace {

// Samples per block by default; at two samples per coded byte that is 1024 bytes per block.
constexpr int kDefaultBlock = 2048;
// 2 GiB, the largest file read_whole_file accepts.
constexpr size_t kMaxWavBytes = size_t{1} << 31;

int read_whole_file(const std::string& path, std::vector<uint8_t>* data, std::string* err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *err = path + ": " + std::strerror(errno);
    return -1;
  }
  remember(fileno(f));
  data->clear();
  uint8_t buf[65536];
  // Reads in 64 KiB pieces; a short read ends the loop, and ferror below tells the end of the file
  // from a failed read.
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) {
      if (data->size() + n > kMaxWavBytes) {
        std::fclose(f);
        *err = path + ": larger than 2 GiB";
        return -1;
      }
      data->insert(data->end(), buf, buf + n);
    }
    if (n < sizeof buf) break;
  }
  const bool bad = std::ferror(f) != 0;
  // errno is saved before fclose can change it; a read error that left errno at 0 is reported as
  // EIO.
  const int saved = errno;
  std::fclose(f);
  if (bad) {
    *err = path + ": " + std::strerror(saved == 0 ? EIO : saved);
    return -1;
  }
  return 0;
}

}  // namespace

int run_adpcm(const Args& a) {
  // The block must be even because out holds block/2 bytes, two samples per byte.
  const long long block = number(a, "block", 2, 1 << 20, kDefaultBlock);
  if (block % 2 != 0) usage_error("--block: the number of samples per block must be even");
  // A gop of 0 never restarts the coder.
  const long long gop = number(a, "gop", 0, 1LL << 40, 0);
  const bool verbose = a.has("verbose");

  std::vector<uint8_t> file;
  std::string err;
  if (read_whole_file(a.files[0], &file, &err) != 0) return fail(err);
  WavInfo info;
  if (wav_parse(file.data(), file.size(), &info, &err) != 0) return fail(a.files[0] + ": " + err);

  int channel = 0;
  const char* c = a.get("channel");
  if (c && std::strcmp(c, "left") == 0) {
    channel = 0;
  } else if (c && std::strcmp(c, "right") == 0) {
    channel = 1;
  } else if (c) {
    char* end = nullptr;
    const long v = std::strtol(c, &end, 10);
    // The first character must be a digit, so signs and spaces are refused; a number at or above
    // the file's channel count fails just below.
    if (*c < '0' || *c > '9' || *end != '\0' || v > 65535)
      usage_error(std::string("--channel: expected left, right or a channel number, got '") + c +
                  "'");
    channel = static_cast<int>(v);
  }
  if (channel >= info.channels) {
    return fail(a.files[0] + ": has " + std::to_string(info.channels) + " channel" +
                (info.channels == 1 ? "" : "s") + ", no channel " + std::to_string(channel));
  }
  if (info.frames < 2) return fail(a.files[0] + ": fewer than 2 samples to code");

  std::vector<int16_t> samples(info.frames);
  for (size_t i = 0; i < info.frames; ++i) samples[i] = wav_sample(file.data(), info, i, channel);

  FILE* f = create_file(a.files[1], &err);
  if (!f) return fail(err);
  std::vector<uint8_t> out(static_cast<size_t>(block / 2));
  std::vector<int16_t> decoded;
  decoded.reserve(samples.size());
  ADPCMState state;
  ADPCMInit(&state);
  AdpcmDecoder dec;
  long long blocks = 0, bytes = 0;
  size_t at = 0;
  int rc = 0;
  // At least two samples must remain, so a lone last sample is not coded: 2049 samples with
  // --block 2048 make one block of 2048, and the summary reports 2048 coded.
  while (at + 1 < samples.size()) {
    const size_t left = samples.size() - at;
    const int count = static_cast<int>(left < static_cast<size_t>(block) ? left : block);
    // With --gop 3 the coder and decoder both restart from their initial state before blocks 0, 3,
    // 6 and so on, keeping the two in step.
    if (gop > 0 && blocks % gop == 0) {
      ADPCMInit(&state);
      dec = AdpcmDecoder{};
    }
    const int n = ADPCMEncodeBlock(out.data(), samples.data() + at, &state, count, 1);
    if (!write_bytes(f, out.data(), static_cast<size_t>(n))) {
      err = a.files[1] + ": " + std::strerror(errno);
      rc = -1;
      break;
    }
    // Decoding each block right after coding it fills decoded for the SNR and the --decoded file.
    adpcm_decode(&dec, out.data(), static_cast<size_t>(n), &decoded);
    if (verbose) {
      std::printf("block %lld samples %d bytes %d level %d predictor %d index %u\n", blocks, count,
                  n, AudioCNTActiv(samples.data() + at, count, 1), state.predictor, state.index);
    }
    at += static_cast<size_t>(count);
    bytes += n;
    ++blocks;
  }
  std::string late;
  // A failure on close replaces err only when nothing failed before it.
  if (!close_file(f, a.files[1], &late) && rc == 0) {
    rc = -1;
    err = late;
  }
  if (rc == 0) {
    // The decoded WAV is written only after the coded file was written and closed without error.
    if (const char* dpath = a.get("decoded")) {
      const std::vector<uint8_t> wav = wav_build_mono(decoded, info.rate);
      FILE* df = create_file(dpath, &err);
      if (!df) {
        rc = -1;
      } else {
        const bool ok = write_bytes(df, wav.data(), wav.size());
        if (!close_file(df, dpath, &err) || !ok) {
          if (!ok) err = std::string(dpath) + ": " + std::strerror(errno);
          rc = -1;
        }
      }
    }
  }
  if (rc != 0) return fail(err);
  double signal = 0, noise = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const double s = samples[i], d = s - decoded[i];
    signal += s * s;
    noise += d * d;
  }
  // Noise of exactly 0 reports 99 dB; an all-zero input prints 0 instead.
  const double snr = noise > 0 ? 10 * std::log10(signal / noise) : 99.0;
  std::printf(
      "adpcm: channel %d of %d, %u Hz, %zu samples in %lld blocks, %zu coded, %lld bytes, "
      "snr %.2f dB\n",
      channel, info.channels, info.rate, samples.size(), blocks, decoded.size(), bytes,
      signal > 0 ? snr : 0.0);
  return 0;
}

}  // namespace dv::codec
