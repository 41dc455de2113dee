/*
 * Lists an archive folder's sets, streams and events, and exports one camera's recording over a
 * time range as an AVI file, with line-input audio when recorded. export_range scans the folder,
 * gathers the camera's groups from every set that has groups and that camera, in the order
 * scan_folder gives, and keeps those covering the range. It surveys the first of them for the
 * first key frame, picture size, frame rate and which audio channels carry data. It then writes
 * the video frames at their recorded times, filling gaps with empty frames, and passes each
 * group's audio through AudioTrack after that group's video. The file is staged beside its name
 * and published only after the writer finishes; damage, a codec change or the size limit give a
 * partial-result exit code instead of a failure.
 */
#include "tools/dvexport/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "lib/audio/audio.h"
#include "lib/avi/avi_ima_adpcm.h"
#include "lib/avi/avi_writer.h"
#include "lib/platform/fileio.h"
#include "lib/platform/time_word.h"
#include "tools/dvexport/archive_folder.h"
#include "tools/dvexport/media_info.h"
#include "tools/dvexport/time_text.h"
#include "tools/dvexport/timeline.h"

namespace dvexport {
namespace {

// Stream numbers of the left and right line-input audio; survey and AudioTrack pick audio frames
// by matching against them.
constexpr int kLeft = 16;
constexpr int kRight = 17;
// Groups whose time codes give the frame rate (about half a minute).
constexpr int kRateGroups = 10;
// The largest picture camtap codes.
constexpr uint32_t kPictureMax = 131072;

// The format attribute lets the compiler check each call's arguments against its printf format.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Each message goes to stderr with the tool's prefix and its own newline, so callers pass text
// without one.
void say(const char* fmt, ...) {
  std::fputs("dvexport: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// The cast to unsigned char is needed because passing a negative char to tolower is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Zero-padded lowercase hex in eight digits: set 255 prints as 000000ff.
std::string set_name(uint32_t n) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", n);
  return b;
}

// Bits are tested in order and the first match wins, so a type with both the video and audio bits
// prints as "video".
const char* type_name(uint8_t type) {
  if (type & dv::ARC_TYPE_VIDEO) return "video";
  if (type & dv::ARC_TYPE_AUDIO) return "audio";
  if (type & dv::ARC_TYPE_TEXT) return "text";
  if (type & 8) return "image";
  if (type & 16) return "binary";
  return "off";
}

// Compared case-insensitively; any codec other than mjpeg is exported as MPEG-4.
bool is_mjpeg(const dv::ArcStreamInfo& s) { return lower(s.codec) == "mjpeg"; }

std::string mib(uint64_t bytes) {
  char b[32];
  if (bytes < (1 << 20))
    std::snprintf(b, sizeof b, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return b;
}

// One group of the camera: set indexes the sets vector, k the set's index records, time is in
// seconds from the record's time word.
struct GroupRef {
  size_t set;
  size_t k;
  int64_t time;
};

// The line input as one audio stream of the file: the archive's left and
// right streams decoded group by group, put on the file's timeline (a gap
// in the recording becomes silence), and coded again as IMA ADPCM blocks.
class AudioTrack {
 public:
  // Must come before start and add_group; false when the ADPCM coder cannot be set up, and
  // export_range then writes video only. Stereo at 22050 Hz gives 2 × 512 = 1024 bytes per block.
  bool open(uint32_t channels, uint32_t rate, const int streams[2]) {
    channels_ = channels;
    rate_ = rate;
    streams_[0] = streams[0];
    streams_[1] = streams[1];
    // 256 bytes per channel at 11025 Hz and below, twice that above.
    block_align_ = channels * (rate > 11025 ? 512u : 256u);
    return avi_ima_init(&coder_, channels, block_align_) == 0;
  }
  uint32_t channels() const { return channels_; }
  uint32_t rate() const { return rate_; }
  uint32_t block_align() const { return block_align_; }
  uint32_t samples_per_block() const { return coder_.samples_per_block; }

  // The timeline counts samples per channel from origin_ms, with a slack of one second plus one
  // block. The limit caps the samples at the range end: origin 1000000 ms, end 1010000 ms at 8000
  // Hz allows 80000. An end at or before the origin, as the 0 passed without --to, means no limit.
  void start(int64_t origin_ms, int64_t end_ms) {
    timeline_ = Timeline(rate_, origin_ms, static_cast<double>(rate_) + coder_.samples_per_block);
    origin_ms_ = origin_ms;
    limit_ = end_ms > origin_ms ? static_cast<uint64_t>((end_ms - origin_ms) * rate_ / 1000)
                                : UINT64_MAX;
  }

  // Takes the blocks of one group.
  void add_group(const Group& g) {
    // Each channel's decoder is reset for every group, so each group's audio decodes on its own;
    // all frames of that channel's stream are appended in file order.
    std::vector<int16_t> pcm[2];
    for (uint32_t c = 0; c < channels_; ++c) {
      decoder_[c].reset();
      for (const GroupFrame& f : g.frames)
        if (f.stream == streams_[c]) decoder_[c].decode(g.payload(f), f.size, &pcm[c]);
    }
    size_t n = 0;
    for (uint32_t c = 0; c < channels_; ++c) n = std::max(n, pcm[c].size());
    // A group without audio adds nothing, not even silence; any gap is filled when the next group
    // with audio comes.
    if (n == 0) return;
    // Silence covers lateness beyond the slack. At 8000 Hz with 80000 samples queued, a group 15 s
    // after the origin expects sample 120000; 40000 exceeds the slack, so 40000 zero samples go
    // first.
    uint64_t gap = timeline_.fill_before(g.time * 1000, samples_);
    append_silence(gap);
    // A shorter channel is padded with its own last sample, or zeros if it got none, so both
    // channels have n samples and interleave.
    for (uint32_t c = 0; c < channels_; ++c) {
      const int16_t hold = pcm[c].empty() ? 0 : pcm[c].back();
      pcm[c].resize(n, hold);
    }
    // samples_ counts sample frames, one value per channel, interleaved into fifo_; nothing goes
    // past limit_.
    for (size_t i = 0; i < n && samples_ < limit_; ++i, ++samples_)
      for (uint32_t c = 0; c < channels_; ++c) fifo_.push_back(pcm[c][i]);
  }

  // Writes the whole blocks gathered (at the end also the last, partial
  // one, completed with its last sample). An AVI result code.
  int write(AviWriter* w, int stream, bool final) {
    // One frame is one int16 per channel; a block holds samples_per_block frames.
    const size_t frame = channels_;
    const size_t block = static_cast<size_t>(coder_.samples_per_block) * frame;
    // Only on the final call is a partial block completed, by repeating the last frame until the
    // queued length is a whole number of blocks.
    if (final && fifo_.size() > pos_ && (fifo_.size() - pos_) % block != 0) {
      std::vector<int16_t> last(fifo_.end() - static_cast<ptrdiff_t>(frame), fifo_.end());
      while ((fifo_.size() - pos_) % block != 0)
        fifo_.insert(fifo_.end(), last.begin(), last.end());
    }
    std::vector<uint8_t> out(block_align_);
    // Every coded block is written as a key-frame chunk; a writer error returns at once.
    while (fifo_.size() - pos_ >= block) {
      avi_ima_encode_block(&coder_, fifo_.data() + pos_, out.data());
      int rc = avi_writer_add(w, stream, out.data(), block_align_, AVIIF_KEYFRAME);
      if (rc != AVI_OK) return rc;
      pos_ += block;
    }
    // The written prefix is dropped; less than a block stays queued for the next group.
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
    return AVI_OK;
  }

 private:
  // Shares samples_ and limit_ with add_group, so silence also stops at the range end.
  void append_silence(uint64_t n) {
    for (uint64_t i = 0; i < n && samples_ < limit_; ++i, ++samples_)
      for (uint32_t c = 0; c < channels_; ++c) fifo_.push_back(0);
  }

  uint32_t channels_ = 0, rate_ = 0, block_align_ = 0;
  // Defaults only; open replaces them.
  int streams_[2] = {kLeft, kRight};
  AviImaCoder coder_{};
  ArchiveAudioDecoder decoder_[2];
  // Placeholder; start replaces it before any group is added.
  Timeline timeline_{1, 0, 0};
  int64_t origin_ms_ = 0;
  uint64_t limit_ = UINT64_MAX;
  uint64_t samples_ = 0;
  std::vector<int16_t> fifo_;
  // Offset of the first unwritten value in fifo_ during write; zero between calls.
  size_t pos_ = 0;
};

// True when a frame of camera in g is at or after from_ms: the group
// holding the start of the range may end before it (in a pause).
bool reaches(const Group& g, int camera, int64_t from_ms) {
  // A frame's time in ms is the group's second times 1000 plus its time code: in a group at 1000 s
  // with from_ms 1000500, a frame coded 600 reaches, one coded 400 does not.
  for (const GroupFrame& f : g.frames)
    if (f.stream == camera && f.has_time && g.time * 1000 + f.time_code >= from_ms) return true;
  return false;
}

// What the first groups of the range tell: the frame rate, the picture
// size, where the first key frame is, which audio streams were recorded.
struct Survey {
  bool found_key = false;
  // An index into the refs passed to survey, not into a set's index records.
  size_t first_ref = 0;  // group of the first key frame
  uint32_t width = 0, height = 0;
  double fps = 0;
  // Sum and count of the camera frames from the first key frame on, used for the bit rate
  // estimate.
  uint64_t video_bytes = 0, video_frames = 0;
  // Set by any non-empty frame of the left or right stream in a group read once the range is
  // reached.
  bool audio_seen[2] = {false, false};
};

// Reads groups in order until the meter holds kRateGroups groups; unreadable groups are skipped
// here without a message. A key frame is any non-empty Motion-JPEG frame, or a non-empty MPEG-4
// frame numbered 0. A picture size that cannot be parsed stays 0 × 0.
Survey survey(const std::vector<ArchiveSet>& sets, const std::vector<GroupRef>& refs, int camera,
              bool mjpeg, int64_t from_ms) {
  Survey s;
  RateMeter meter;
  GroupReader reader;
  Group g;
  std::string damage;
  for (size_t r = 0; r < refs.size() && meter.groups() < kRateGroups; ++r) {
    if (!reader.read(sets[refs[r].set], refs[r].k, &g, &damage)) continue;
    if (!s.found_key && !reaches(g, camera, from_ms)) continue;
    std::vector<uint16_t> codes;
    for (const GroupFrame& f : g.frames) {
      if (f.stream == kLeft && f.size > 0) s.audio_seen[0] = true;
      if (f.stream == kRight && f.size > 0) s.audio_seen[1] = true;
      if (f.stream != camera || !f.has_time) continue;
      const bool key = (mjpeg || f.frame_no == 0) && f.size > 0;
      if (!s.found_key) {
        if (!key) continue;
        s.found_key = true;
        s.first_ref = r;
        const uint8_t* p = g.payload(f);
        if (mjpeg)
          jpeg_picture_size(p, f.size, &s.width, &s.height);
        else
          mpeg4_picture_size(p, f.size, &s.width, &s.height);
      }
      codes.push_back(f.time_code);
      s.video_bytes += f.size;
      ++s.video_frames;
    }
    // Groups from the key frame on feed the meter, also those with no frame of the camera.
    if (s.found_key) meter.add_group(g.time, codes);
  }
  s.fps = meter.fps();
  return s;
}

// Frames per second from the stream's parameters (" -base_fps=6 -fdiv=1").
double params_fps(const dv::ArcStreamInfo& info) {
  // " -base_fps=6 -fdiv=2" gives 3. A missing or non-positive base gives 0 so the caller falls
  // back; a missing or sub-1 fdiv counts as 1.
  long base = 0, fdiv = 1;
  if (!param_int(info.params, "base_fps", &base) || base <= 0) return 0;
  if (!param_int(info.params, "fdiv", &fdiv) || fdiv < 1) fdiv = 1;
  return static_cast<double>(base) / static_cast<double>(fdiv);
}

class Progress {
 public:
  // start and end are in seconds; when on is false nothing is ever printed.
  Progress(bool on, int64_t start, int64_t end) : on_(on), start_(start), end_(end) {}
  void show(int64_t t, bool force = false) {
    if (!on_) return;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    // At most four lines a second unless forced; the initial -1000 lets the first call print.
    if (!force && ms - last_ms_ < 250) return;
    last_ms_ = ms;
    // done is clamped into the span and all is at least 1, so start equal to end cannot divide by
    // zero. 90 s into 120 prints "1:30 of 2:00 exported (75%)".
    const double done = static_cast<double>(std::clamp<int64_t>(t - start_, 0, end_ - start_));
    const double all = static_cast<double>(std::max<int64_t>(1, end_ - start_));
    // The carriage return rewrites one line; trailing spaces cover a longer earlier line.
    std::fprintf(stderr, "\rdvexport: %s of %s exported (%d%%)   ", format_duration(done).c_str(),
                 format_duration(all).c_str(), static_cast<int>(done * 100 / all));
    shown_ = true;
  }
  // The last state (how far the export came), and the line ends.
  void end(int64_t t) {
    // Forcing shows the final state past the throttle; clearing shown_ makes a second end print
    // nothing.
    if (shown_) show(t, true);
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  bool on_;
  int64_t start_, end_;
  int64_t last_ms_ = -1000;
  bool shown_ = false;
};

// Video stream numbers of all readable sets, sorted and merged by the set: "1, 2, 4", or "none".
std::string camera_list(const std::vector<ArchiveSet>& sets) {
  std::set<int> cams;
  for (const ArchiveSet& s : sets)
    if (s.readable)
      for (const dv::ArcStreamInfo& st : s.header.streams)
        if (st.type & dv::ARC_TYPE_VIDEO) cams.insert(st.number);
  std::string out;
  for (int c : cams) out += (out.empty() ? "" : ", ") + std::to_string(c);
  return out.empty() ? "none" : out;
}

}  // namespace

// Prints each set to stdout; damage is also told on stderr. Unreadable sets show only their
// summary and damage. kExitFailed when the folder cannot be listed, kExitPartial when any set or
// its events are damaged, else kExitOk.
int list_folder(const std::string& folder) {
  std::vector<ArchiveSet> sets;
  std::string error;
  if (!scan_folder(folder, &sets, &error)) {
    say("cannot read the archive folder %s: %s", folder.c_str(), error.c_str());
    return kExitFailed;
  }
  std::printf("archive %s: %zu set%s\n", folder.c_str(), sets.size(), sets.size() == 1 ? "" : "s");
  int damaged = 0;
  for (const ArchiveSet& s : sets) {
    std::printf("set %s", set_name(s.number).c_str());
    if (!s.index.empty())
      std::printf("  %s to %s  %zu groups", format_time(s.first_time()).c_str(),
                  format_time(s.last_time()).c_str(), s.index.size());
    else
      std::printf("  no groups");
    std::printf("  %s\n", mib(s.data_size).c_str());
    if (!s.damage.empty()) {
      std::printf("  damaged: %s\n", s.damage.c_str());
      say("set %s is damaged: %s", set_name(s.number).c_str(), s.damage.c_str());
      ++damaged;
    }
    if (!s.readable) continue;
    std::printf("  device '%s'\n", s.header.device_id.c_str());
    for (const dv::ArcStreamInfo& st : s.header.streams)
      std::printf("  stream %d: %s %s '%s' %s\n", st.number, type_name(st.type), st.codec.c_str(),
                  st.name.c_str(), st.params.c_str());
    std::string evt_damage;
    // The event time's low 32 bits are read unsigned, so times past 2038 stay positive.
    for (const dv::ArcEventEntry& e : read_events(folder, s, &evt_damage))
      for (const dv::ArcEventText& t : e.texts)
        std::printf("  event %s  stream %d  %s\n",
                    format_time(static_cast<int64_t>(static_cast<uint32_t>(e.time))).c_str(),
                    t.stream, t.text.c_str());
    // Events before the damaged entry were already printed.
    if (!evt_damage.empty()) {
      std::printf("  damaged: %s\n", evt_damage.c_str());
      say("set %s is damaged: %s", set_name(s.number).c_str(), evt_damage.c_str());
      ++damaged;
    }
  }
  return damaged ? kExitPartial : kExitOk;
}

int export_range(const ExportRequest& req) {
  std::vector<ArchiveSet> sets;
  std::string error;
  if (!scan_folder(req.folder, &sets, &error)) {
    say("cannot read the archive folder %s: %s", req.folder.c_str(), error.c_str());
    return kExitFailed;
  }
  // Damaged sets that may hold part of the range.
  int partial = 0;
  {
    // A missing end of the range leaves that side open.
    const int64_t lo = req.has_from ? req.from : INT64_MIN;
    const int64_t hi = req.has_to ? req.to : INT64_MAX;
    for (const ArchiveSet& s : sets) {
      if (s.damage.empty()) continue;
      // Damaged sets whose index lies wholly outside the range are passed over quietly; sets
      // without index records are always told, as their time is unknown, but only sets with
      // records count as partial.
      if (!s.index.empty() && (s.last_time() < lo || s.first_time() >= hi)) continue;
      say("set %s is damaged (%s); %s", set_name(s.number).c_str(), s.damage.c_str(),
          s.readable ? "its groups after the damage are left out" : "it is left out");
      if (!s.index.empty()) ++partial;
    }
  }
  // The camera's recorded groups, in time order.
  const int cam = req.camera;
  // first_set is the first set with the camera; its stream records set the codec, parameters and
  // audio for the whole file.
  std::vector<GroupRef> all;
  const ArchiveSet* first_set = nullptr;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (!sets[i].has_groups() || !sets[i].is_video(cam)) continue;
    if (first_set == nullptr) first_set = &sets[i];
    for (size_t k = 0; k < sets[i].index.size(); ++k)
      all.push_back({i, k, dv::time_from_word(sets[i].index[k].time)});
  }
  if (first_set == nullptr) {
    say("camera %d is not recorded in %s (recorded cameras: %s)", cam, req.folder.c_str(),
        camera_list(sets).c_str());
    return kExitFailed;
  }
  // Without --from the export starts at the camera's first group.
  const int64_t from = req.has_from ? req.from : all.front().time;
  const int64_t to = req.has_to ? req.to : INT64_MAX;
  // From the group that holds `from` (the last to start at or before it) to
  // the last that starts before `to`.
  size_t begin = 0;
  while (begin + 1 < all.size() && all[begin + 1].time <= from) ++begin;
  // Group times are whole seconds, so the group starting at or before from may hold it: with
  // groups at 100, 103 and 106, from 104 begins at 103, and to 106 leaves 106 out.
  std::vector<GroupRef> refs;
  for (size_t r = begin; r < all.size() && all[r].time < to; ++r) refs.push_back(all[r]);
  // Used only for the progress span.
  const int64_t range_end = req.has_to ? to : (refs.empty() ? from : refs.back().time);
  auto no_recording = [&]() {
    say("camera %d has no recording from %s to %s (it is recorded from %s to %s)", cam,
        format_time(from).c_str(), req.has_to ? format_time(to).c_str() : "the end of the archive",
        format_time(all.front().time).c_str(), format_time(all.back().time).c_str());
    return kExitFailed;
  };
  if (refs.empty()) return no_recording();

  const dv::ArcStreamInfo cam_info = *first_set->stream(cam);
  const bool mjpeg = is_mjpeg(cam_info);
  // from is in seconds; survey works in ms.
  const Survey sv = survey(sets, refs, cam, mjpeg, from * 1000);
  // No key frame from the start of the range on counts as no recording.
  if (!sv.found_key) return no_recording();
  uint32_t width = sv.width, height = sv.height;
  long pw = 0, ph = 0;
  // When the key frame's header gave no size, the stream's width and height parameters are used,
  // if both are positive.
  if ((width == 0 || height == 0) && param_int(cam_info.params, "width", &pw) &&
      param_int(cam_info.params, "height", &ph) && pw > 0 && ph > 0) {
    width = static_cast<uint32_t>(pw);
    height = static_cast<uint32_t>(ph);
  }
  // Measured rate first, then the parameters, then 25, clamped to 0.05..120; 6.25 becomes the
  // fraction 25/4.
  double fps = sv.fps;
  if (fps <= 0) fps = params_fps(cam_info);
  if (fps <= 0) fps = 25;
  fps = std::clamp(fps, 0.05, 120.0);
  const Fraction rate = fps_fraction(fps);

  // The line input: left and right as one stereo stream when both were
  // recorded at one rate, else the one that was.
  AudioTrack audio;
  bool with_audio = false;
  // A channel counts only if its stream in first_set is audio, had data in the survey and has a
  // rate parameter. Both at one rate give stereo; otherwise the channel that has a rate is used
  // mono, left when both do.
  if (req.audio) {
    const dv::ArcStreamInfo* info[2] = {first_set->stream(kLeft), first_set->stream(kRight)};
    uint32_t rates[2] = {0, 0};
    for (int c = 0; c < 2; ++c) {
      long r = 0;
      if (info[c] != nullptr && (info[c]->type & dv::ARC_TYPE_AUDIO) && sv.audio_seen[c] &&
          param_int(info[c]->params, "rate", &r))
        rates[c] = AudioCodedRate(r);
    }
    int streams[2] = {kLeft, kRight};
    if (rates[0] && rates[1] && rates[0] == rates[1]) {
      with_audio = audio.open(2, rates[0], streams);
    } else if (rates[0] || rates[1]) {
      const int c = rates[0] ? 0 : 1;
      streams[0] = c == 0 ? kLeft : kRight;
      with_audio = audio.open(1, rates[c], streams);
    }
  }

  // The file: staged beside its name, in place only when whole.
  struct stat st {};
  // A folder at the output name is refused before anything is created.
  if (::stat(req.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    say("cannot write %s: it is a folder", req.output.c_str());
    return kExitFailed;
  }
  // Writing goes to the name plus ".part"; publish puts the file under its name.
  dv::StagedFile file;
  if (file.create(req.output + ".part", req.output) != 0) {
    say("cannot write %s: %s", req.output.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  AviMainHeader mh{};
  // 25 frames/s gives 40000 µs, 6.25 gives 160000.
  mh.usec_per_frame = static_cast<uint32_t>(std::llround(1e6 / fps));
  // Average surveyed frame size times fps, plus the audio's block_align × rate / samples_per_block
  // bytes per second.
  const double video_bps =
      sv.video_frames ? static_cast<double>(sv.video_bytes) / sv.video_frames * fps : 0;
  mh.max_bytes_per_sec = static_cast<uint32_t>(
      video_bps +
      (with_audio ? audio.block_align() * audio.rate() / audio.samples_per_block() : 0));
  mh.flags = AVIF_HASINDEX | AVIF_ISINTERLEAVED | AVIF_TRUSTCKTYPE;
  mh.suggested_buffer_size = kPictureMax;
  mh.width = width;
  mh.height = height;

  const uint32_t fourcc = mjpeg ? AVI_FOURCC('M', 'J', 'P', 'G') : AVI_FOURCC('X', 'V', 'I', 'D');
  uint8_t bitmap[AVI_BITMAP_FORMAT_SIZE];
  // Declared as 24-bit pictures of width × height × 3 bytes.
  avi_bitmap_format(width, height, 24, fourcc, width * height * 3, bitmap);
  AviStream streams[2] = {};
  AviStream& vs = streams[0];
  vs.header.type = AVI_FOURCC('v', 'i', 'd', 's');
  vs.header.handler = fourcc;
  vs.header.scale = rate.scale;
  vs.header.rate = rate.rate;
  vs.header.suggested_buffer_size = kPictureMax;
  vs.header.quality = 0xFFFFFFFFu;
  vs.header.frame[2] = static_cast<int16_t>(width);
  vs.header.frame[3] = static_cast<int16_t>(height);
  vs.chunk_id = AVI_FOURCC('0', '0', 'd', 'c');
  vs.count_length = 1;
  vs.format = bitmap;
  vs.format_size = sizeof bitmap;
  uint8_t wave[AVI_IMA_WAVE_FORMAT_EXTENSIBLE_SIZE];
  if (with_audio) {
    AviStream& as = streams[1];
    avi_ima_wave_format_extensible(audio.channels(), audio.rate(), audio.block_align(), wave);
    as.header.type = AVI_FOURCC('a', 'u', 'd', 's');
    // One time unit per block (scale samples_per_block over rate Hz), so each chunk of block_align
    // bytes is one unit.
    as.header.scale = audio.samples_per_block();
    as.header.rate = audio.rate();
    as.header.suggested_buffer_size = audio.block_align();
    as.header.quality = 0xFFFFFFFFu;
    as.header.sample_size = audio.block_align();
    as.chunk_id = AVI_FOURCC('0', '1', 'w', 'b');
    as.count_length = 1;
    as.format = wave;
    as.format_size = sizeof wave;
  }
  AviLayout layout{};
  // Past the limit the writer returns AVI_E_LIMIT, handled after the loop as a shortened file.
  layout.size_limit = req.size_limit;
  AviWriter* w = nullptr;
  int rc = avi_writer_open(file.fd(), &mh, streams, with_audio ? 2 : 1, &layout, &w);
  if (rc != AVI_OK) {
    // AVI_E_IO means a system call failed, so errno is told; other codes have the writer's own
    // text.
    say("cannot write %s: %s", req.output.c_str(),
        rc == AVI_E_IO ? std::strerror(errno) : avi_result_text(rc));
    return kExitFailed;
  }

  // The frames, group by group, at their recorded times.
  GroupReader reader;
  Group g;
  std::string damage;
  bool started = false, done = false, limit_hit = false;
  int64_t origin_ms = 0, first_ms = 0, last_ms = 0;
  // Placeholder; replaced at the first key frame with a slack of one second plus a frame.
  Timeline video_time(fps, 0, fps + 1);
  uint64_t frames = 0, empty = 0;
  std::vector<uint8_t> picture;
  const std::string codec = lower(cam_info.codec);
  // From the first key group to the range end, at least one second.
  Progress progress(req.progress, refs[sv.first_ref].time,
                    std::max(range_end, refs[sv.first_ref].time + 1));
  // Stops at the end of the range, a writer error, or a codec change.
  for (size_t r = sv.first_ref; r < refs.size() && !done && rc == AVI_OK; ++r) {
    const ArchiveSet& s = sets[refs[r].set];
    const dv::ArcStreamInfo* info = s.stream(cam);
    // The codec is compared with first_set's; a later set coded otherwise ends the file.
    if (lower(info->codec) != codec) {
      say("camera %d is coded as %s from %s on, not %s as before; the file ends there", cam,
          info->codec.c_str(), format_time(refs[r].time).c_str(), cam_info.codec.c_str());
      ++partial;
      break;
    }
    progress.show(refs[r].time);
    // An unreadable group is left out; the next group's fill_before turns its time into empty
    // frames and audio silence when the gap exceeds the slack.
    if (!reader.read(s, refs[r].k, &g, &damage)) {
      say("%s (%s); left out", damage.c_str(), format_time(refs[r].time).c_str());
      ++partial;
      continue;
    }
    for (const GroupFrame& f : g.frames) {
      if (f.stream != cam || !f.has_time) continue;
      const int64_t t_ms = g.time * 1000 + f.time_code;
      const bool key = (mjpeg || f.frame_no == 0) && f.size > 0;
      // Frames before the first key frame are dropped; that key frame sets the origin of both
      // timelines.
      if (!started) {
        if (!key) continue;
        started = true;
        origin_ms = first_ms = t_ms;
        video_time = Timeline(fps, origin_ms, fps + 1);
        if (with_audio) audio.start(origin_ms, req.has_to ? to * 1000 : 0);
      }
      // A frame at or past the end stops the outer loop too.
      if (req.has_to && t_ms >= to * 1000) {
        done = true;
        break;
      }
      // Empty chunks keep the frame count in step with time: at 25 frames/s with 10 written, a
      // frame 2400 ms after the origin first gets 50 empty frames.
      for (uint64_t n = video_time.fill_before(t_ms, frames); n > 0 && rc == AVI_OK; --n) {
        rc = avi_writer_add(w, 0, nullptr, 0, 0);
        if (rc == AVI_OK) ++frames, ++empty;
      }
      if (rc != AVI_OK) break;
      const uint8_t* payload = g.payload(f);
      // MPEG-4 key frames are passed to mpeg4_widen_time_resolution in a copy; g's payload is not
      // touched.
      if (key && !mjpeg) {
        picture.assign(payload, payload + f.size);
        mpeg4_widen_time_resolution(picture.data(), picture.size());
        payload = picture.data();
      }
      rc = avi_writer_add(w, 0, payload, static_cast<uint32_t>(f.size), key ? AVIIF_KEYFRAME : 0);
      if (rc != AVI_OK) break;
      ++frames;
      // A zero-size frame is written as an empty, non-key chunk and counted as empty.
      if (f.size == 0) ++empty;
      last_ms = t_ms;
    }
    // Audio follows its group's video, so chunks interleave group by group; only whole blocks are
    // written until the end.
    if (started && with_audio && rc == AVI_OK) {
      audio.add_group(g);
      rc = audio.write(w, 1, false);
    }
  }
  // The final write completes the last partial block.
  if (rc == AVI_OK && with_audio) rc = audio.write(w, 1, true);
  progress.end(last_ms / 1000);
  // Reaching the size limit is not a failure: the file so far is finished and published, and the
  // exit is partial.
  if (rc == AVI_E_LIMIT) {
    say("%s reached the size limit of %s at %s; the rest of the range is not in it (export "
        "shorter ranges, or raise the limit with --max-size)",
        req.output.c_str(), mib(avi_writer_limit(w)).c_str(), format_time(last_ms / 1000).c_str());
    limit_hit = true;
    rc = AVI_OK;
  }
  // Any other error discards the writer and returns before publish.
  if (rc != AVI_OK) {
    say("writing %s failed: %s", req.output.c_str(),
        rc == AVI_E_IO ? std::strerror(errno) : avi_result_text(rc));
    avi_writer_discard(w);
    return kExitFailed;
  }
  // The size is read before finish.
  const uint64_t size = avi_writer_size(w);
  rc = avi_writer_finish(w);
  // When finish succeeded but publish did not, errno tells why.
  if (rc != AVI_OK || file.publish() != 0) {
    say("writing %s failed: %s", req.output.c_str(),
        rc == AVI_E_IO || rc == AVI_OK ? std::strerror(errno) : avi_result_text(rc));
    return kExitFailed;
  }
  // Counts empty frames too: 250 frames at 6.25 frames/s print as 0:40.
  const double seconds = static_cast<double>(frames) / fps;
  std::printf(
      "%s: camera %d from %s to %s (%s), %llu frames (%llu empty) at %.3g frames/s, "
      "%ux%u %s",
      req.output.c_str(), cam, format_time(first_ms / 1000).c_str(),
      format_time(last_ms / 1000).c_str(), format_duration(seconds).c_str(),
      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(empty), fps, width,
      height, mjpeg ? "Motion-JPEG" : "MPEG-4");
  if (with_audio)
    std::printf(", audio %u Hz %s", audio.rate(), audio.channels() == 2 ? "stereo" : "mono");
  std::printf(", %s\n", mib(size).c_str());
  return partial || limit_hit ? kExitPartial : kExitOk;
}

}  // namespace dvexport
