/*
 * Receives the live video after the login. LiveStreamReader buffers the socket bytes and splits
 * them into the busy answer, configuration digests, group headers and chunked frames, calling
 * on_digest, on_group and on_frame. dvclient_live polls the socket until the time runs out, the
 * server closes, or an error occurs, and feeds each read to the reader. Its callbacks print
 * streams and events, send the --send commands once after the first digest, and write video to
 * .m4v or .mjpg files and decoded ADPCM sound to WAV files. At the end it closes the files and
 * rewrites each WAV header with the final sizes.
 */
#include "tools/dvclient/live_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "lib/archive/archive_format.h"
#include "lib/audio/adpcm_decode.h"
#include "lib/audio/audio.h"
#include "lib/hubclient/digest_reader.h"
#include "lib/hubclient/hub_protocol.h"
#include "lib/platform/le.h"

namespace {

// Bits 23 and 22 of a chunk word mark a frame's first and last chunk. The type values are the
// stream types the digest lists.
constexpr uint32_t kFirst = 1u << 23, kLast = 1u << 22;
constexpr uint8_t kVideo = 1, kAudio = 2, kText = 4;
// Limits how many unparsed bytes may wait for one unit to complete.
constexpr size_t kMaxBuffered = 1 << 20;
// In the login answer's framing; the digest's first byte is 0xB5, never 'L'.
constexpr char kBusyAnswer[] = "LENGTH=18\r\nZARN_ANSWER=BUSY\r\n";
// sizeof counts the terminating NUL, hence the -1.
constexpr size_t kBusyLength = sizeof kBusyAnswer - 1;

// A monotonic clock keeps the --seconds deadline unaffected by changes to the wall clock.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The records of a digest; false when it is not a whole one.
bool read_digest(const uint8_t* d, size_t n, std::vector<LiveStreamInfo>* out) {
  DigestReader r;
  if (digest_reader_open(&r, d, n) != 0) return false;
  DigestStream ds;
  int got;
  while ((got = digest_next_stream(&r, &ds)) == 1) {
    LiveStreamInfo s;
    s.number = ds.number;
    s.type = ds.type;
    s.codec = ds.codec;
    s.name = ds.name;
    s.params = ds.params;
    out->push_back(s);
  }
  return got == 0;
}

}  // namespace

// pos_ is the absolute offset in the stream, so the message locates the bad unit however much of
// the buffer was already erased.
bool LiveStreamReader::fail(const std::string& what) {
  char at[64];
  std::snprintf(at, sizeof at, " at stream byte %llu", static_cast<unsigned long long>(pos_));
  error_ = what + at;
  return false;
}

// unit() returns false both when it needs more bytes and when it failed, so error_ must be checked
// again after the loop.
bool LiveStreamReader::feed(const uint8_t* data, size_t size) {
  if (!error_.empty()) return false;
  buf_.insert(buf_.end(), data, data + size);
  while (unit()) {
  }
  if (!error_.empty()) return false;
  // The consumed prefix is dropped only once it is at least half the buffer, for example 600 of
  // 1000 bytes. This keeps the cost of erasing proportional to the bytes parsed.
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(start_));
    start_ = 0;
  }
  // An unfinished unit over 1 MiB is treated as an error rather than buffered without limit.
  if (buf_.size() - start_ > kMaxBuffered) return fail("a unit longer than any the server sends");
  return true;
}

// Returns true after consuming one whole unit. It returns false when the buffered bytes do not
// complete one, or after fail().
bool LiveStreamReader::unit() {
  const uint8_t* b = buf_.data() + start_;
  size_t have = buf_.size() - start_;
  if (busy_) return have == 0 ? false : fail("bytes after the busy answer");
  // Before any digest, a first byte equal to the busy answer's first byte means the busy answer.
  // Comparing only what has arrived lets a partial answer wait, while a mismatch fails at once.
  if (!have_digest_ && have > 0 && b[0] == kBusyAnswer[0]) {
    size_t n = std::min(have, kBusyLength);
    if (std::memcmp(b, kBusyAnswer, n) != 0)
      return fail("expected the configuration digest or the busy answer");
    if (n < kBusyLength) return false;
    busy_ = true;
    start_ += kBusyLength;
    pos_ += kBusyLength;
    return true;
  }
  if (have < 4) return false;
  uint32_t word = dv::get_u32le(b);
  // A digest must come first. A later one is accepted only between frames, where it replaces the
  // stream types.
  if (!have_digest_ || (word == HUB_DIGEST_MAGIC && !open_)) {
    if (word != HUB_DIGEST_MAGIC) {
      char w[64];
      std::snprintf(w, sizeof w, "expected the configuration digest (b5 b5 05 b5), got %08x", word);
      return fail(w);
    }
    if (have < 8) return false;
    // The digest's length is the sum of the 16-bit words at bytes 4 and 6. Parsing waits until all
    // of it is buffered.
    size_t total = size_t{dv::get_u16le(b + 4)} + dv::get_u16le(b + 6);
    if (have < total) return false;
    std::vector<LiveStreamInfo> streams;
    if (!read_digest(b, total, &streams))
      return fail("a configuration digest that does not add up");
    // Clearing the types makes streams absent from the new digest type 0, so their frames are not
    // written.
    std::memset(types_, 0, sizeof types_);
    for (const auto& s : streams) types_[s.number] = s.type;
    have_digest_ = true;
    since_ = 0;
    start_ += total;
    pos_ += total;
    if (on_digest) on_digest(streams);
    return true;
  }
  // A live group header is 13 bytes with no alarm streams. counted is every byte since the
  // previous group header, including that header's 13 bytes, because since_ restarts at 13 here.
  if (word == dv::ARC_GROUP_MAGIC) {
    if (have < 13) return false;
    if (open_) return fail("a group header inside a frame");
    if (b[12] != 0) return fail("a group header that lists alarm streams");
    uint32_t gop_time = dv::get_u32le(b + 4), counter = dv::get_u32le(b + 8), counted = since_;
    since_ = 13;
    start_ += 13;
    pos_ += 13;
    if (on_group) on_group(gop_time, counter, counted);
    return true;
  }
  // The low 16 bits are the chunk length and the top 8 bits the stream. Bits 16 to 21 hold the
  // level, where 0x20 is the alarm flag and the low 5 bits are passed on as the level.
  uint32_t length = word & 0xFFFF;
  int stream = static_cast<int>(word >> 24);
  bool first = word & kFirst, last = word & kLast;
  // first == open_ rejects two cases: a first chunk while a frame is open, and a continuation
  // chunk when none is.
  if (first == open_) {
    return fail(first ? "a frame's first chunk before the last one ended"
                      : "a chunk that continues no frame");
  }
  if (!first && stream != open_stream_) return fail("a chunk of another stream inside a frame");
  // Only a video frame's first chunk carries the extra 32-bit time word. For example, the first
  // video chunk of length 100 needs 108 bytes.
  size_t head = first && types_[stream] == kVideo ? 8 : 4;
  if (have < head + length) return false;
  if (first) {
    open_ = true;
    open_stream_ = stream;
    open_level_ = static_cast<uint8_t>((word >> 16) & 0x3F);
    open_time_ = head == 8 ? dv::get_u32le(b + 4) : 0;
    payload_.clear();
  }
  payload_.insert(payload_.end(), b + head, b + head + length);
  since_ += static_cast<uint32_t>(head + length);
  start_ += head + length;
  pos_ += head + length;
  // A chunk with both bits set is a one-chunk frame. The payload gathered over all its chunks is
  // delivered at the last one.
  if (last) {
    open_ = false;
    if (on_frame)
      on_frame(stream, open_level_ & 0x1F, (open_level_ & 0x20) != 0, open_time_, payload_);
  }
  return true;
}

namespace {

struct StreamFile {
  std::string path;
  FILE* f = nullptr;
  // started stays false until a frame passes the key-frame test in on_frame.
  bool started = false;  // MPEG-4 begins at a key frame
  uint64_t frames = 0, bytes = 0;
};

// A channel of the line input as a 16-bit PCM WAV file. The coder starts
// afresh at every group, so the decoder does too, and the file begins with
// the first whole group.
struct SoundFile {
  std::string path;
  FILE* f = nullptr;
  uint32_t rate = 0;
  bool group_start = false;
  bool started = false;  // a group has begun: the decoder's state is the coder's
  ADPCMState state{};
  uint64_t blocks = 0, samples = 0;
};

// The sample rate camtap codes for the digest's "-rate=" value; 0 when
// there is none.
uint32_t sound_rate(const std::string& params) {
  // "-rate=" counts only at the start or after a space, and the number must end at a space or at
  // the end of the string. For example, "-rate=8000k" gives 0. AudioCodedRate then maps the value
  // to the rate written to the file.
  size_t at = params.find("-rate=");
  while (at != std::string::npos && at != 0 && params[at - 1] != ' ')
    at = params.find("-rate=", at + 1);
  if (at == std::string::npos) return 0;
  char* end = nullptr;
  long r = std::strtol(params.c_str() + at + 6, &end, 10);
  if (*end != '\0' && *end != ' ') return 0;
  return AudioCodedRate(r);
}

void put_le(std::vector<uint8_t>* v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The 44-byte header of a mono 16-bit PCM WAV file of `samples` samples.
std::vector<uint8_t> wav_header(uint32_t rate, uint64_t samples) {
  // Clamping keeps 36 + data within 32 bits. For example, 1000 samples give 2000 data bytes and a
  // RIFF size of 2036.
  const uint64_t data = std::min<uint64_t>(samples * 2, 0xFFFFFFFFu - 36);
  std::vector<uint8_t> h;
  for (char c : std::string("RIFF")) h.push_back(static_cast<uint8_t>(c));
  put_le(&h, static_cast<uint32_t>(36 + data), 4);
  for (char c : std::string("WAVEfmt ")) h.push_back(static_cast<uint8_t>(c));
  put_le(&h, 16, 4);
  put_le(&h, 1, 2);  // PCM
  put_le(&h, 1, 2);  // one channel
  put_le(&h, rate, 4);
  // The byte rate is 2 bytes per sample at one channel, and the block alignment below is 2.
  put_le(&h, rate * 2, 4);
  put_le(&h, 2, 2);
  put_le(&h, 16, 2);
  for (char c : std::string("data")) h.push_back(static_cast<uint8_t>(c));
  put_le(&h, static_cast<uint32_t>(data), 4);
  return h;
}

}  // namespace

int dvclient_live(int fd, const DvclientLiveOptions& o) {
  // "--out rec" makes the folder when it is not there yet.
  if (!o.output_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.output_dir, ec);
    if (ec) {
      std::fprintf(stderr, "dvclient: %s: %s\n", o.output_dir.c_str(), ec.message().c_str());
      return 1;
    }
  }
  LiveStreamReader r;
  std::map<int, LiveStreamInfo> streams;
  std::map<int, StreamFile> files;
  std::map<int, SoundFile> sounds;
  std::map<int, bool> alarm;
  bool commands_sent = false, write_failed = false;
  uint64_t groups = 0, miscounted = 0;

  // Each digest replaces the stream map. The --send commands go out only after the first digest,
  // each ending in CRLF. MSG_NOSIGNAL turns a closed socket into an error instead of a signal, and
  // write_failed ends the loop.
  r.on_digest = [&](const std::vector<LiveStreamInfo>& list) {
    streams.clear();
    for (const auto& s : list) {
      streams[s.number] = s;
      if (o.print_digest) {
        std::printf("stream %d: type %u codec '%s' name '%s' params '%s'\n", s.number, s.type,
                    s.codec.c_str(), s.name.c_str(), s.params.c_str());
      }
    }
    std::fflush(stdout);
    if (!commands_sent) {
      commands_sent = true;
      for (const auto& c : o.commands) {
        std::string line = c + "\r\n";
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) write_failed = true;
      }
    }
  };
  // Every sound file restarts its decoder at the next block. The first group header is not
  // compared, because its count of bytes starts at the digest rather than at a group header.
  r.on_group = [&](uint32_t, uint32_t counter, uint32_t counted) {
    for (auto& [stream, sf] : sounds) sf.group_start = true;
    if (groups++ > 0 && counter != counted) {
      ++miscounted;
      std::fprintf(stderr, "dvclient: a group header counts %u bytes, %u came\n", counter, counted);
    }
  };
  r.on_frame = [&](int stream, uint8_t, bool is_alarm, uint32_t time_word,
                   const std::vector<uint8_t>& payload) {
    auto it = streams.find(stream);
    uint8_t type = it == streams.end() ? 0 : it->second.type;
    // An unseen stream defaults to false, so a stream's first alarm frame prints "on". After that
    // only changes are printed.
    if (o.print_events && alarm[stream] != is_alarm) {
      alarm[stream] = is_alarm;
      std::printf("alarm stream %d %s\n", stream, is_alarm ? "on" : "off");
    }
    if (type == kText && o.print_events) {
      std::string text(payload.begin(), payload.end());
      // Cuts the text at its first NUL.
      text = text.c_str();  // up to the NUL
      std::printf("event stream %d: %s\n", stream, text.c_str());
      std::fflush(stdout);
    }
    if (type == kAudio && !o.output_dir.empty() && it != streams.end()) {
      SoundFile& sf = sounds[stream];
      // path is set even when the rate is missing. The message then prints once, and later frames
      // return at sf.f == nullptr.
      if (sf.path.empty()) {
        sf.rate = sound_rate(it->second.params);
        sf.path = o.output_dir + "/stream" + std::to_string(stream) + ".wav";
        if (sf.rate == 0) {
          std::fprintf(stderr, "dvclient: stream %d: no sample rate in '%s'\n", stream,
                       it->second.params.c_str());
          return;
        }
        sf.f = std::fopen(sf.path.c_str(), "wb");
        // The header first claims 0 samples. It is rewritten after the loop.
        const std::vector<uint8_t> h = wav_header(sf.rate, 0);
        if (sf.f == nullptr || std::fwrite(h.data(), 1, h.size(), sf.f) != h.size()) {
          std::fprintf(stderr, "dvclient: %s: %s\n", sf.path.c_str(), std::strerror(errno));
          write_failed = true;
          return;
        }
      }
      if (sf.f == nullptr) return;
      // Blocks before the first group header are skipped, because the decoder's state would not
      // match the coder's.
      if (sf.group_start) {
        sf.group_start = false;
        ADPCMInit(&sf.state);
        sf.started = true;
      }
      // The bound keeps n within int and the output buffer at two samples per byte.
      if (!sf.started || payload.empty() || payload.size() > (1u << 20)) return;
      const int n = static_cast<int>(payload.size());
      std::vector<int16_t> pcm;
      // A non-negative quiet count means a silent block of that many zero samples. Otherwise the
      // block is decoded and pcm is cut to the count returned.
      const int quiet = ADPCMQuietCount(payload.data(), n);
      if (quiet >= 0) {
        pcm.assign(static_cast<size_t>(quiet), 0);
      } else {
        pcm.resize(2 * payload.size());
        pcm.resize(static_cast<size_t>(ADPCMDecodeBlock(pcm.data(), payload.data(), n, &sf.state)));
      }
      std::vector<uint8_t> bytes;
      bytes.reserve(2 * pcm.size());
      for (int16_t s : pcm) put_le(&bytes, static_cast<uint16_t>(s), 2);
      if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), sf.f) != bytes.size()) {
        std::fprintf(stderr, "dvclient: %s: %s\n", sf.path.c_str(), std::strerror(errno));
        write_failed = true;
      }
      // blocks and samples are counted even if the write failed. samples gives the size written
      // into the final header.
      ++sf.blocks;
      sf.samples += pcm.size();
      return;
    }
    if (type != kVideo || o.output_dir.empty()) return;
    StreamFile& sf = files[stream];
    if (sf.path.empty()) {
      // it is valid here, because the type came from it.
      bool mjpeg = it->second.codec == "mjpeg";
      sf.path = o.output_dir + "/stream" + std::to_string(stream) + (mjpeg ? ".mjpg" : ".m4v");
      sf.f = std::fopen(sf.path.c_str(), "wb");
      if (sf.f == nullptr) {
        std::fprintf(stderr, "dvclient: %s: %s\n", sf.path.c_str(), std::strerror(errno));
        write_failed = true;
        return;
      }
    }
    if (sf.f == nullptr) return;
    // Nothing is written until a frame whose time word has bits 16 to 23 at zero. After it every
    // frame is written.
    if (!sf.started && ((time_word >> 16) & 0xFF) != 0) return;  // wait for a key frame
    sf.started = true;
    if (!payload.empty() &&
        std::fwrite(payload.data(), 1, payload.size(), sf.f) != payload.size()) {
      std::fprintf(stderr, "dvclient: %s: %s\n", sf.path.c_str(), std::strerror(errno));
      write_failed = true;
    }
    ++sf.frames;
    sf.bytes += payload.size();
  };

  // end 0 means no deadline, so poll blocks. The +1 ms rounds the wait up, so poll does not wake
  // just short of the deadline and spin.
  double end = o.seconds > 0 ? now_s() + o.seconds : 0;
  int rc = 0;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    int wait_ms = -1;
    if (end > 0) {
      double left = end - now_s();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left * 1000) + 1;
    }
    pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    // A poll timeout ends the run normally with rc 0. Only a poll error sets 1.
    if (pr <= 0) {
      if (pr < 0) rc = 1;
      break;
    }
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "dvclient: live stream: %s\n", std::strerror(errno));
      rc = 1;
      break;
    }
    // A close between frames is a normal end, but a close inside a frame is an error.
    if (n == 0) {
      if (r.inside_frame()) {
        std::fprintf(stderr, "dvclient: the server closed the live stream inside a frame\n");
        rc = 1;
      }
      break;
    }
    if (!r.feed(buf.data(), static_cast<size_t>(n))) {
      std::fprintf(stderr, "dvclient: unexpected bytes in the live stream: %s\n",
                   r.error().c_str());
      rc = 1;
      break;
    }
    if (r.busy()) {
      std::fprintf(stderr,
                   "dvclient: the recorder is busy: no room for another viewer; try again later\n");
      rc = kDvclientLiveBusy;
      break;
    }
    if (write_failed) {
      rc = 1;
      break;
    }
  }
  // The summary prints even for a file that failed to open, showing its path.
  for (auto& [stream, sf] : files) {
    if (sf.f != nullptr && std::fclose(sf.f) != 0) rc = 1;
    std::printf("stream %d: %llu frames, %llu bytes in %s\n", stream,
                static_cast<unsigned long long>(sf.frames),
                static_cast<unsigned long long>(sf.bytes), sf.path.c_str());
  }
  // The sizes in the header once the sound is all there.
  for (auto& [stream, sf] : sounds) {
    if (sf.f == nullptr) continue;
    // The header is rewritten at offset 0 with the real sample count. A failed seek, write or
    // close sets rc to 1.
    const std::vector<uint8_t> h = wav_header(sf.rate, sf.samples);
    if (std::fseek(sf.f, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), sf.f) != h.size())
      rc = 1;
    if (std::fclose(sf.f) != 0) rc = 1;
    std::printf("stream %d: %llu samples at %u Hz in %s\n", stream,
                static_cast<unsigned long long>(sf.samples), sf.rate, sf.path.c_str());
  }
  // A miscounted group makes the result 1 even though receiving went on.
  if (miscounted > 0) rc = 1;
  std::fflush(stdout);
  return rc;
}
