/*
 * Talks to an archive server over an already connected socket: each request is one text line
 * ending in CR LF, and each reply is little-endian binary read through a ReplyReader, which
 * buffers socket data, waits with a poll timeout and keeps the first error message. read_gop_reply
 * and read_activity_reply parse the two structured replies on top of it, and each action function
 * builds its own reader for its exchange and maps failures to exit code 3 and empty results to 4.
 * parse_archive_option fills DvclientArchiveOptions from the command line and dvclient_archive
 * dispatches on its action. Times go out as dd/mm/yyyy,hh:mm:ss in local time and come back as
 * unsigned 32-bit seconds; a small PNG writer using stored deflate blocks draws the activity map.
 */
#include "tools/dvclient/archive_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "lib/archive/archive_format.h"
#include "lib/platform/le.h"

namespace {

// Starts each position record in a group reply; the same word after a group's chunks ends the
// chunk sequence.
constexpr uint32_t kPositionMagic = 0xE5E5E505;
constexpr uint32_t kStartStopMagic = 0x5354544D;  // "MTTS"
constexpr uint32_t kActivityMagic = 0x41435456;   // "VTCA"
// These two words bracket the GET_ALL_EVENTS reply, around the per-set event files.
constexpr uint32_t kBundleStart = 0xE5E5E506, kBundleEnd = 0xE5E5E507;
// Far more than any archive or reply holds: a larger count is a broken reply.
constexpr uint32_t kMaxFiles = 1u << 20;
// Caps the size a reply may claim for one event file, so a corrupt size cannot make list_events
// allocate gigabytes.
constexpr uint32_t kMaxEventFile = 64u << 20;
// Caps one reassembled frame; checked chunk by chunk in read_gop_reply.
constexpr size_t kMaxFrame = 16u << 20;
// Exit codes besides 0: 3 for any protocol, socket or local file error, 4 when the archive holds
// nothing for the request.
constexpr int kExitProtocol = 3, kExitNothing = 4;

// Prefix of every message written to stderr.
const char* g_prog = "dvclient";

// Loops until the whole line is sent, because send may accept only part of it; EINTR retries, and
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
bool send_line(int fd, const std::string& line) {
  std::string s = line + "\r\n";
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is treated as a failure too, so the loop cannot spin without progress.
    if (n <= 0) {
      std::fprintf(stderr, "%s: sending %s: %s\n", g_prog, line.c_str(), std::strerror(errno));
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Eight uppercase hex digits, zero padded: 0x1A2B gives "00001A2B".
std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Position argument of the index commands: file then index, 16 hex digits; file 5 and index 3 give
// "0000000500000003", and index -1 becomes FFFFFFFF through the unsigned cast.
std::string position_arg(uint32_t file, int32_t index) {
  return hex8(file) + hex8(static_cast<uint32_t>(index));
}

// Archive times are unsigned 32-bit seconds.
int64_t wide(int32_t t) { return static_cast<int64_t>(static_cast<uint32_t>(t)); }

// Reports the reader's first recorded error under the command name and yields the protocol exit
// code, so callers can return it directly.
int protocol_error(const ReplyReader& in, const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", g_prog, what, in.error().c_str());
  return kExitProtocol;
}

// Turns a stream bit mask into a list: mask 0b1011 gives "0,1,3", mask 0 gives "-".
std::string stream_list(uint32_t mask) {
  std::string s;
  for (int n = 0; n < 32; ++n) {
    if ((mask >> n) & 1) s += (s.empty() ? "" : ",") + std::to_string(n);
  }
  return s.empty() ? "-" : s;
}

// ------------------------------------------------------------ actions

int list_files(int fd, const DvclientArchiveOptions& o) {
  // The reply is a 4-byte count followed by one 16-byte record per set: set number, start time,
  // end time and stream mask.
  ReplyReader in(fd, o.timeout);
  uint8_t head[4];
  if (!send_line(fd, "GET_FILE_LIST")) return kExitProtocol;
  if (!in.read(head, 4)) return protocol_error(in, "GET_FILE_LIST");
  uint32_t count = dv::get_u32le(head);
  // The count is checked before the loop so a corrupt reply cannot start a million blocking reads.
  if (count > kMaxFiles) {
    std::fprintf(stderr, "%s: GET_FILE_LIST: a list of %u sets\n", g_prog, count);
    return kExitProtocol;
  }
  std::printf("%u sets\n", count);
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t r[16];
    if (!in.read(r, sizeof r)) return protocol_error(in, "GET_FILE_LIST");
    int32_t start = dv::get_i32le(r + 4), end = dv::get_i32le(r + 8);
    std::printf("set %08x  %s .. %s  (%lld .. %lld)  streams %s\n", dv::get_u32le(r),
                archive_command_time(wide(start)).c_str(), archive_command_time(wide(end)).c_str(),
                static_cast<long long>(wide(start)), static_cast<long long>(wide(end)),
                stream_list(dv::get_u32le(r + 12)).c_str());
  }
  // An empty list is reported as "nothing" with exit code 4.
  return count == 0 ? kExitNothing : 0;
}

// first and last are set numbers, last_index the newest group's index in its set, start and end
// the archive's times; -1 stays when the reply does not fill them.
struct Span {
  uint32_t first = 0, last = 0;
  int32_t last_index = 0;
  int32_t start = -1, end = -1;
};

// The 28-byte reply holds the magic, first set at 4, start time at 12, last set at 16, last index
// at 20 and end time at 24; bytes 8 to 11 are not used. A wrong magic goes through fail so
// protocol_error has a message to print.
bool get_span(int fd, ReplyReader* in, Span* s) {
  uint8_t r[28];
  if (!send_line(fd, "GET_START_STOP") || !in->read(r, sizeof r)) return false;
  if (dv::get_u32le(r) != kStartStopMagic) return in->fail("not a start/stop reply");
  s->first = dv::get_u32le(r + 4);
  s->start = dv::get_i32le(r + 12);
  s->last = dv::get_u32le(r + 16);
  s->last_index = dv::get_i32le(r + 20);
  s->end = dv::get_i32le(r + 24);
  return true;
}

int print_span(int fd, const DvclientArchiveOptions& o) {
  ReplyReader in(fd, o.timeout);
  Span s;
  if (!get_span(fd, &in, &s)) return protocol_error(in, "GET_START_STOP");
  // The server marks an empty archive with an all-ones first set and both times -1.
  if (s.first == 0xFFFFFFFFu && s.start == -1 && s.end == -1) {
    std::printf("the archive is empty\n");
    return kExitNothing;
  }
  std::printf("start %08x/0 %s (%lld)\n", s.first, archive_command_time(wide(s.start)).c_str(),
              static_cast<long long>(wide(s.start)));
  std::printf("stop  %08x/%d %s (%lld)\n", s.last, s.last_index,
              archive_command_time(wide(s.end)).c_str(), static_cast<long long>(wide(s.end)));
  return 0;
}

// One output file per video stream, opened on the stream's first frame in the range and kept until
// export_range ends.
struct StreamFile {
  std::string path;
  FILE* f = nullptr;
  bool started = false;  // MPEG-4 begins at a key frame
  uint64_t frames = 0, bytes = 0;
};

// Walks the archive forward: GET_TIME_ for the start, then GET_INDEX_ with the next position from
// each reply, writing video frames to per-stream files when output_dir is set and only counting
// groups otherwise.
int export_range(int fd, const DvclientArchiveOptions& o) {
  if (!o.output_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o.output_dir, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s: %s\n", g_prog, o.output_dir.c_str(), ec.message().c_str());
      return kExitProtocol;
    }
  }
  ReplyReader in(fd, o.timeout);
  ArchiveStreams streams;
  std::map<int, StreamFile> files;
  // End of the range in milliseconds: from 1000 and seconds 2.5 give 1002500.
  const int64_t end_ms = o.from * 1000 + static_cast<int64_t>(o.seconds * 1000);
  int rc = 0;
  uint64_t groups = 0, damaged = 0;
  std::string cmd = "GET_TIME_" + archive_command_time(o.from);
  int64_t first_time = -1, last_time = -1;
  for (;;) {
    ArchiveGop g;
    if (!send_line(fd, cmd)) return kExitProtocol;
    if (!read_gop_reply(&in, &streams, &g)) {
      rc = protocol_error(in, cmd.c_str());
      break;
    }
    const int64_t t = wide(g.position_time);
    // GET_TIME answers a time before the archive with its first group and
    // one after it in error mode at the newest group's time, and a forward
    // walk wraps from the newest group to the oldest.
    if (t < o.from || (last_time >= 0 && t < last_time) || t * 1000 >= end_ms) break;
    if (first_time < 0) first_time = t;
    last_time = t;
    ++groups;
    if (g.error_mode) ++damaged;
    for (const ArchiveFrame& f : g.frames) {
      // Audio and other non-video streams are never written; without an output directory the
      // frames are skipped but the group still counts.
      if (streams.types[f.stream] != dv::ARC_TYPE_VIDEO || o.output_dir.empty()) continue;
      // Frame time is the group's seconds times 1000 plus the low 16 bits of the time word: group
      // time 1000 and low bits 250 give 1000250, so frames past the range end are dropped even
      // inside a group that starts before it.
      int64_t ms = wide(static_cast<int32_t>(g.group_time)) * 1000 + (f.time_word & 0xFFFF);
      if (ms >= end_ms) continue;
      StreamFile& sf = files[f.stream];
      // The file name comes from the stream number and codec, e.g. stream 2 with mjpeg becomes
      // stream2.mjpg in output_dir.
      if (sf.path.empty()) {
        bool mjpeg = streams.codecs[f.stream] == "mjpeg";
        sf.path = o.output_dir + "/stream" + std::to_string(f.stream) + (mjpeg ? ".mjpg" : ".m4v");
        sf.f = std::fopen(sf.path.c_str(), "wb");
        // This break leaves only the frame loop; the rc check after it then ends the walk.
        if (sf.f == nullptr) {
          std::fprintf(stderr, "%s: %s: %s\n", g_prog, sf.path.c_str(), std::strerror(errno));
          rc = kExitProtocol;
          break;
        }
      }
      if (sf.f == nullptr) continue;
      // Until a stream's first frame with bits 16 to 23 of its time word equal to zero arrives,
      // that stream's frames are dropped, for every codec.
      if (!sf.started && ((f.time_word >> 16) & 0xFF) != 0) continue;
      sf.started = true;
      // A failed write sets rc, but the frame is still counted and the rest of the group is
      // processed before the walk stops.
      if (!f.payload.empty() &&
          std::fwrite(f.payload.data(), 1, f.payload.size(), sf.f) != f.payload.size()) {
        std::fprintf(stderr, "%s: %s: %s\n", g_prog, sf.path.c_str(), std::strerror(errno));
        rc = kExitProtocol;
      }
      ++sf.frames;
      sf.bytes += f.payload.size();
    }
    if (rc != 0) break;
    // The closing position of the reply names the group that follows, which becomes the next
    // request.
    cmd = "GET_INDEX_" + position_arg(g.next_file, g.next_index);
  }
  // Files are closed and reported even after an error; a failing close also makes the result 3.
  for (auto& [stream, sf] : files) {
    if (sf.f != nullptr && std::fclose(sf.f) != 0) rc = kExitProtocol;
    std::printf("stream %d: %llu frames, %llu bytes in %s\n", stream,
                static_cast<unsigned long long>(sf.frames),
                static_cast<unsigned long long>(sf.bytes), sf.path.c_str());
  }
  // Only a walk that ended cleanly with no group in range is reported as "nothing archived".
  if (rc == 0 && groups == 0) {
    std::fprintf(stderr, "%s: nothing archived from %s for %g s\n", g_prog,
                 archive_command_time(o.from).c_str(), o.seconds);
    return kExitNothing;
  }
  // damaged counts groups in error mode, whose frames read_gop_reply has already cleared, so
  // nothing of them reaches the files.
  if (groups > 0) {
    std::printf(
        "exported %llu groups, %s .. %s%s\n", static_cast<unsigned long long>(groups),
        archive_command_time(first_time).c_str(), archive_command_time(last_time).c_str(),
        damaged > 0 ? (", " + std::to_string(damaged) + " damaged ones skipped").c_str() : "");
  }
  std::fflush(stdout);
  return rc;
}

// Prints up to o.groups groups walking backwards from the first group at or after o.from, one line
// each, flushed as it goes.
int step_back(int fd, const DvclientArchiveOptions& o) {
  ReplyReader in(fd, o.timeout);
  ArchiveStreams streams;
  std::string cmd = "GET_TIME_" + archive_command_time(o.from);
  int64_t last = -1;
  for (int k = 0; k < o.groups; ++k) {
    ArchiveGop g;
    if (!send_line(fd, cmd)) return kExitProtocol;
    if (!read_gop_reply(&in, &streams, &g)) return protocol_error(in, cmd.c_str());
    const int64_t t = wide(g.position_time);
    // GET_TIME past the archive's end answers with the newest group, whose time lies before
    // o.from, so that case means there is nothing at or after it.
    if (k == 0 && t < o.from) {
      std::fprintf(stderr, "%s: nothing archived at or after %s\n", g_prog,
                   archive_command_time(o.from).c_str());
      return kExitNothing;
    }
    if (last >= 0 && t > last) break;  // wrapped past the oldest group
    last = t;
    size_t bytes = 0;
    for (const ArchiveFrame& f : g.frames) bytes += f.payload.size();
    std::printf("group %08x/%d %s (%lld): %zu frames, %zu bytes%s\n", g.file, g.index,
                archive_command_time(t).c_str(), static_cast<long long>(t), g.frames.size(), bytes,
                g.error_mode ? ", damaged" : "");
    std::fflush(stdout);
    // The command steps back from the position it names.
    cmd = "GET_PREV_INDEX_" + position_arg(g.file, g.index);
  }
  return 0;
}

// The reply is the start mark, a set count, then per set its number, a byte size and an event file
// of encoded entries, and finally the end mark.
int list_events(int fd, const DvclientArchiveOptions& o) {
  ReplyReader in(fd, o.timeout);
  const std::string cmd =
      "GET_ALL_EVENTS_" + archive_command_time(o.from) + "," + archive_command_time(o.to);
  uint8_t w[8];
  if (!send_line(fd, cmd)) return kExitProtocol;
  if (!in.read(w, 8)) return protocol_error(in, cmd.c_str());
  // The set count gets the same cap as the file list before the loop trusts it.
  if (dv::get_u32le(w) != kBundleStart || dv::get_u32le(w + 4) > kMaxFiles) {
    in.fail("not an event bundle");
    return protocol_error(in, cmd.c_str());
  }
  uint32_t files = dv::get_u32le(w + 4);
  uint64_t events = 0;
  for (uint32_t k = 0; k < files; ++k) {
    if (!in.read(w, 8)) return protocol_error(in, cmd.c_str());
    uint32_t set = dv::get_u32le(w), size = dv::get_u32le(w + 4);
    if (size > kMaxEventFile) {
      in.fail("an event file of " + std::to_string(size) + " bytes");
      return protocol_error(in, cmd.c_str());
    }
    std::vector<uint8_t> body(size);
    if (size > 0 && !in.read(body.data(), size)) return protocol_error(in, cmd.c_str());
    size_t at = 0;
    while (at < body.size()) {
      dv::ArcEventEntry e;
      size_t used = 0;
      // A zero used count is treated like a decode failure so the loop cannot stall on the same
      // bytes.
      if (dv::arc_decode_event_entry(body.data() + at, body.size() - at, &e, &used) !=
              dv::ArcStatus::kOk ||
          used == 0) {
        // The rest of this event file is reported and skipped; later sets are still read, since
        // their bytes are already framed by their sizes.
        std::printf("set %08x: %zu bytes of its event file do not read as entries\n", set,
                    body.size() - at);
        break;
      }
      at += used;
      int64_t t = wide(e.time);
      // Entries outside from..to are filtered here, on the client side.
      if (t < o.from || t > o.to) continue;
      // Every text of an entry prints its own line and counts as one event, so the total counts
      // texts, not entries.
      for (const dv::ArcEventText& x : e.texts) {
        std::printf("event %s (%lld) set %08x group %u stream %u: %s\n",
                    archive_command_time(t).c_str(), static_cast<long long>(t), set, e.record,
                    x.stream, x.text.c_str());
        ++events;
      }
    }
  }
  // A read failure has already set its own message; only a wrong final word adds this one.
  if (!in.read(w, 4) || dv::get_u32le(w) != kBundleEnd) {
    if (in.error().empty()) in.fail("the event bundle does not end with its mark");
    return protocol_error(in, cmd.c_str());
  }
  std::printf("%llu events in %u sets\n", static_cast<unsigned long long>(events), files);
  return 0;
}

// Sends the bucket count as three digits, 7 as "007"; the parser limits it to 1..999 so it always
// fits.
int show_activity(int fd, const DvclientArchiveOptions& o) {
  ReplyReader in(fd, o.timeout);
  char n[8];
  std::snprintf(n, sizeof n, "%03d", o.buckets);
  const std::string cmd =
      "GET_ACTIV_" + archive_command_time(o.from) + "," + archive_command_time(o.to) + "," + n;
  ActivityMap m;
  if (!send_line(fd, cmd)) return kExitProtocol;
  if (!read_activity_reply(&in, &m)) return protocol_error(in, cmd.c_str());
  if (m.streams.empty()) std::printf("no channel to show\n");
  // The parser already ensures to is not before from; the bucket width is integer division, 3600 s
  // over 7 buckets prints 514 s.
  const int64_t span = o.to > o.from ? o.to - o.from : o.from - o.to;
  std::printf("activity %s .. %s, %d buckets of %lld s\n", archive_command_time(o.from).c_str(),
              archive_command_time(o.to).c_str(), o.buckets,
              static_cast<long long>(span / o.buckets));
  static const char kShade[] = " .:-=+*#%@";
  for (size_t c = 0; c < m.streams.size(); ++c) {
    std::string row;
    // Levels above 63 are clipped, then spread over the ten shade characters: 0 gives a space, 32
    // gives '=', 63 gives '@'.
    for (uint8_t v : m.levels[c]) row += kShade[(v > 63 ? 63 : v) * 9 / 63];
    std::printf("stream %3d |%s|\n", m.streams[c], row.c_str());
  }
  if (!o.png.empty()) {
    std::vector<uint8_t> png = activity_png(m);
    FILE* f = std::fopen(o.png.c_str(), "wb");
    // A failed fopen leaves f null, so ok is false and errno still holds fopen's reason.
    bool ok = f != nullptr && std::fwrite(png.data(), 1, png.size(), f) == png.size();
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "%s: %s: %s\n", g_prog, o.png.c_str(), std::strerror(errno));
      return kExitProtocol;
    }
    std::printf("activity map drawn into %s\n", o.png.c_str());
  }
  std::fflush(stdout);
  return 0;
}

// ------------------------------------------------------------ PNG

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  // Reflected CRC-32 with the polynomial PNG uses; the table is built on the first call, and the
  // crc argument allows continuing a running value.
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Adler-32 as the zlib stream trailer needs; reducing modulo 65521 after every byte keeps both
// sums well below overflow.
uint32_t adler32(const uint8_t* p, size_t n) {
  uint32_t a = 1, b = 0;
  for (size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_be32(std::vector<uint8_t>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

// Writes one PNG chunk: big-endian length of the body, the 4-byte type, the body, then the CRC
// computed over type and body but not the length.
void chunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& body) {
  put_be32(out, static_cast<uint32_t>(body.size()));
  size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), body.begin(), body.end());
  put_be32(out, crc32(out->data() + start, out->size() - start));
}

}  // namespace

// ------------------------------------------------------------ public pieces

bool ReplyReader::fail(const std::string& what) {
  // Keeps only the first message, so a later failure cannot hide its cause; returns false so
  // callers can return it in one statement.
  if (error_.empty()) error_ = what;
  return false;
}

// Waits until n bytes are buffered, then copies them out; each poll waits up to the timeout
// afresh, so a slow reply can take longer than the timeout in total as long as data keeps coming.
bool ReplyReader::read(void* out, size_t n) {
  uint8_t* dst = static_cast<uint8_t*>(out);
  while (buf_.size() - at_ < n) {
    // Move what is left to the front before reading more.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at_));
    at_ = 0;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout_ * 1000));
    if (r < 0 && errno == EINTR) continue;
    // Both a timeout (0) and a poll error other than EINTR end here with the same message.
    if (r <= 0) return fail("no reply within " + std::to_string(static_cast<int>(timeout_)) + " s");
    uint8_t tmp[65536];
    ssize_t k = ::read(fd_, tmp, sizeof tmp);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail(std::strerror(errno));
    if (k == 0) return fail("the server closed the connection inside a reply");
    buf_.insert(buf_.end(), tmp, tmp + k);
  }
  std::memcpy(dst, buf_.data() + at_, n);
  at_ += n;
  return true;
}

// Parses one group reply: an optional data file header that redefines the stream table, the
// position record, the group header and its alarm bytes, the chunks until the next position word,
// then the closing position and group header whose byte count must match what arrived.
bool read_gop_reply(ReplyReader* in, ArchiveStreams* streams, ArchiveGop* out) {
  uint8_t w[20];
  if (!in->read(w, 4)) return false;
  if (dv::get_u32le(w) == dv::ARC_FILE_MAGIC) {
    if (!in->read(w + 4, 4)) return false;
    // The header's total length is the sum of two 16-bit fields at offsets 4 and 6, and must cover
    // the 8 bytes already read.
    size_t total = size_t{dv::get_u16le(w + 4)} + dv::get_u16le(w + 6);
    if (total < 8) return in->fail("a data file header of " + std::to_string(total) + " bytes");
    std::vector<uint8_t> h(total);
    std::memcpy(h.data(), w, 8);
    if (!in->read(h.data() + 8, total - 8)) return false;
    dv::ArcFileHeader fh;
    if (dv::arc_decode_file_header(h.data(), h.size(), &fh) != dv::ArcStatus::kOk)
      return in->fail("a data file header that does not add up");
    *streams = ArchiveStreams{};
    streams->known = true;
    dv::arc_stream_types(fh, streams->types);
    for (const dv::ArcStreamInfo& s : fh.streams) streams->codecs[s.number] = s.codec;
    if (!in->read(w, 4)) return false;
  }
  if (dv::get_u32le(w) != kPositionMagic)
    return in->fail("a reply that does not start at a position");
  // The position record is 20 bytes; bytes 16 to 19 are read but not used.
  if (!in->read(w + 4, 16)) return false;
  out->file = dv::get_u32le(w + 4);
  out->index = dv::get_i32le(w + 8);
  out->position_time = dv::get_i32le(w + 12);
  uint8_t g[13];
  if (!in->read(g, 13)) return false;
  if (dv::get_u32le(g) != dv::ARC_GROUP_MAGIC) return in->fail("a position without its group");
  out->group_time = dv::get_u32le(g + 4);
  uint8_t alarms[255];
  if (g[12] > 0 && !in->read(alarms, g[12])) return false;
  // counted starts with the 13-byte group header and its alarm bytes; every chunk word, video time
  // word and payload byte is added to compare with the closing header.
  uint64_t counted = 13 + g[12];
  bool open = false;
  ArchiveFrame frame;
  for (;;) {
    if (!in->read(w, 4)) return false;
    uint32_t word = dv::get_u32le(w);
    // A chunk word holds the stream in its top byte, first and last flags, and the payload length
    // in its low 16 bits.
    const int stream = static_cast<int>(word >> 24);
    // The next position closes the reply; inside a frame it can only be that
    // when the frame's own stream is not 0xE5 (a damaged group on the server).
    if (word == kPositionMagic && (!open || stream != frame.stream)) break;
    if (!streams->known || streams->types[stream] == 0)
      return in->fail("a chunk of stream " + std::to_string(stream) + " the header does not list");
    const bool first = (word & dv::ARC_CHUNK_FIRST) != 0, last = (word & dv::ARC_CHUNK_LAST) != 0;
    // A first chunk while a frame is open, or a continuation while none is, breaks the framing.
    if (first == open) return in->fail(first ? "a frame inside a frame" : "a chunk of no frame");
    if (!first && stream != frame.stream)
      return in->fail("a chunk of another stream inside a frame");
    counted += 4;
    if (first) {
      frame = ArchiveFrame{};
      frame.stream = stream;
      // The first chunk of a video frame carries an extra 4-byte time word, which also counts
      // toward the byte total.
      if (streams->types[stream] == dv::ARC_TYPE_VIDEO) {
        if (!in->read(w, 4)) return false;
        frame.time_word = dv::get_u32le(w);
        counted += 4;
      }
      open = true;
    }
    size_t len = word & 0xFFFF;
    if (frame.payload.size() + len > kMaxFrame) return in->fail("a frame larger than any camera's");
    size_t at = frame.payload.size();
    frame.payload.resize(at + len);
    if (len > 0 && !in->read(frame.payload.data() + at, len)) return false;
    counted += len;
    if (last) {
      open = false;
      out->frames.push_back(std::move(frame));
      frame = ArchiveFrame{};
    }
  }
  // After the loop w already holds the position word that stopped it, so only the 16 bytes after
  // it are read.
  if (!in->read(w + 4, 16)) return false;
  out->next_file = dv::get_u32le(w + 4);
  out->next_index = dv::get_i32le(w + 8);
  out->next_time = dv::get_i32le(w + 12);
  if (!in->read(g, 13)) return false;
  if (dv::get_u32le(g) != dv::ARC_GROUP_MAGIC) return in->fail("a reply without its closing group");
  if (g[12] > 0 && !in->read(alarms, g[12])) return false;
  const uint32_t bytes = dv::get_u32le(g + 8);
  if (bytes == 0 && dv::get_u32le(g + 4) == 0) {
    // Error mode: the server could not read this group; its bytes, if any
    // came, are not to be trusted.
    out->error_mode = true;
    out->frames.clear();
    return true;
  }
  // This check comes after the error-mode test, so a damaged group may end inside a frame without
  // failing the reply.
  if (open) return in->fail("a reply that ends inside a frame");
  if (bytes != counted)
    return in->fail("a closing group header counts " + std::to_string(bytes) + " bytes, " +
                    std::to_string(counted) + " came");
  return true;
}

// Reply layout: magic, a channel count byte, a 16-bit bucket count, then per channel one stream
// byte and one level byte per bucket. Rows are appended to out, which is not cleared.
bool read_activity_reply(ReplyReader* in, ActivityMap* out) {
  uint8_t h[7];
  if (!in->read(h, sizeof h)) return false;
  if (dv::get_u32le(h) != kActivityMagic) return in->fail("not an activity map");
  const size_t channels = h[4], buckets = dv::get_u16le(h + 5);
  for (size_t c = 0; c < channels; ++c) {
    uint8_t s;
    std::vector<uint8_t> row(buckets);
    if (!in->read(&s, 1) || (buckets > 0 && !in->read(row.data(), buckets))) return false;
    out->streams.push_back(s);
    out->levels.push_back(std::move(row));
  }
  return true;
}

// pixels must hold width times height bytes. Stored blocks hold at most 65535 bytes: 100000 raw
// bytes become blocks of 65535 and 34465, only the second marked final, and the do loop writes one
// empty final block when there are no rows.
std::vector<uint8_t> png_grey(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  // Filter byte 0 before each row, then zlib with stored blocks.
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(width + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), pixels.begin() + static_cast<long>(y) * width,
               pixels.begin() + static_cast<long>(y + 1) * width);
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  do {
    size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    z.push_back(at + n == raw.size() ? 1 : 0);  // BFINAL, BTYPE 00
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    // Each stored block length is followed by its ones' complement, which the inflater checks.
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
    at += n;
  } while (at < raw.size());
  put_be32(&z, adler32(raw.data(), raw.size()));

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put_be32(&ihdr, width);
  put_be32(&ihdr, height);
  // Bit depth 8, colour type 0, then compression, filter and interlace methods 0.
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
  chunk(&out, "IHDR", ihdr);
  chunk(&out, "IDAT", z);
  chunk(&out, "IEND", {});
  return out;
}

// Cells are 800 / buckets pixels wide, so 30 buckets give 26-pixel cells and width 780, while 400
// or more buckets use 2 pixels; 3 streams give height 3*16 + 2 = 50. The width follows the first
// row's bucket count.
std::vector<uint8_t> activity_png(const ActivityMap& m) {
  // Rows tall enough to see, buckets at least 2 pixels wide, a white line
  // between cameras.
  constexpr uint32_t kRow = 16, kGap = 1;
  const uint32_t buckets = m.levels.empty() ? 1 : static_cast<uint32_t>(m.levels[0].size());
  const uint32_t cell = buckets >= 400 ? 2 : 800 / (buckets == 0 ? 1 : buckets);
  const uint32_t width = (buckets == 0 ? 1 : buckets) * cell;
  const uint32_t rows = m.levels.empty() ? 1 : static_cast<uint32_t>(m.levels.size());
  const uint32_t height = rows * kRow + (rows - 1) * kGap;
  // The image starts white so the one-pixel gaps between cameras stay white.
  std::vector<uint8_t> px(static_cast<size_t>(width) * height, 255);
  for (uint32_t c = 0; c < m.levels.size(); ++c) {
    for (uint32_t b = 0; b < m.levels[c].size(); ++b) {
      uint32_t level = m.levels[c][b] > 63 ? 63 : m.levels[c][b];
      // Level 0 maps to white 255 and level 63 to black 0.
      auto shade = static_cast<uint8_t>(255 - level * 255 / 63);
      for (uint32_t y = 0; y < kRow; ++y) {
        uint8_t* row = px.data() + static_cast<size_t>(c * (kRow + kGap) + y) * width;
        std::memset(row + b * cell, shade, cell);
      }
    }
  }
  return png_grey(px, width, height);
}

// Accepts plain seconds, with or without a leading '@', when the text starts with a digit and has
// no '/', limited to 0..0xFFFFFFFF; anything else must be exactly 19 characters of
// dd/mm/yyyy,hh:mm:ss read as local time.
bool parse_archive_time(const char* text, int64_t* out) {
  const char* s = text[0] == '@' ? text + 1 : text;
  if (*s >= '0' && *s <= '9' && std::strchr(s, '/') == nullptr) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // end must reach the terminator, so "12x" and an empty number after '@' both fail.
    if (*end != '\0' || errno != 0 || v < 0 || v > 0xFFFFFFFFLL) return false;
    *out = v;
    return true;
  }
  int d, mo, y, h, mi, sec;
  char tail;
  if (std::strlen(text) != 19 ||
      std::sscanf(text, "%2d/%2d/%4d,%2d:%2d:%2d%c", &d, &mo, &y, &h, &mi, &sec, &tail) != 6)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1970 || h > 23 || mi > 59 || sec > 59 || h < 0 ||
      mi < 0 || sec < 0)
    return false;
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_mday = d;
  t.tm_mon = mo - 1;
  t.tm_year = y - 1900;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  // tm_isdst -1 lets mktime decide whether daylight saving applies to that local time.
  t.tm_isdst = -1;
  time_t v = std::mktime(&t);
  // A day the month does not have comes back as another date.
  if (v == static_cast<time_t>(-1) || t.tm_mday != d || t.tm_mon != mo - 1 || v < 0 ||
      static_cast<int64_t>(v) > 0xFFFFFFFFLL)
    return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// Inverse of the date form of parse_archive_time, in local time; a time that cannot be converted
// or formatted comes out as the epoch string.
std::string archive_command_time(int64_t t) {
  time_t v = static_cast<time_t>(t);
  struct tm tm;
  char b[40];
  if (localtime_r(&v, &tm) == nullptr || std::strftime(b, sizeof b, "%d/%m/%Y,%H:%M:%S", &tm) != 19)
    return "01/01/1970,00:00:00";
  return b;
}

// Returns 1 when argv[*i] was an archive option, with *i moved past its values, 0 when it is not
// one and -1 with *error set on a bad or missing value. --events and --activity take two times,
// from then to.
int parse_archive_option(int argc, char** argv, int* i, DvclientArchiveOptions* o,
                         std::string* error) {
  const std::string a = argv[*i];
  auto value = [&](const char** v) {
    if (*i + 1 >= argc) {
      *error = a + " needs a value";
      return false;
    }
    *v = argv[++*i];
    return true;
  };
  auto time_value = [&](int64_t* t) {
    const char* v = nullptr;
    if (!value(&v)) return false;
    if (!parse_archive_time(v, t)) {
      *error = std::string("bad time '") + v + "' (dd/mm/yyyy,hh:mm:ss or @seconds)";
      return false;
    }
    return true;
  };
  const char* v = nullptr;
  if (a == "--files") {
    o->action = DvclientArchiveOptions::kFiles;
  } else if (a == "--span") {
    o->action = DvclientArchiveOptions::kSpan;
  } else if (a == "--export") {
    o->action = DvclientArchiveOptions::kExport;
    if (!time_value(&o->from)) return -1;
  } else if (a == "--back") {
    o->action = DvclientArchiveOptions::kBack;
    if (!time_value(&o->from)) return -1;
  } else if (a == "--events" || a == "--activity") {
    o->action =
        a == "--events" ? DvclientArchiveOptions::kEvents : DvclientArchiveOptions::kActivity;
    if (!time_value(&o->from) || !time_value(&o->to)) return -1;
    if (o->to < o->from) {
      *error = a + ": the end lies before the start";
      return -1;
    }
  } else if (a == "--groups" || a == "--buckets") {
    if (!value(&v)) return -1;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    long hi = a == "--groups" ? 1000000 : 999;
    // --groups allows 1..1000000 and --buckets 1..999, the largest count the three-digit bucket
    // field can carry.
    if (end == v || *end != '\0' || n < 1 || n > hi) {
      *error = "bad " + a.substr(2) + " '" + v + "' (1.." + std::to_string(hi) + ")";
      return -1;
    }
    (a == "--groups" ? o->groups : o->buckets) = static_cast<int>(n);
  } else if (a == "--png") {
    if (!value(&v)) return -1;
    o->png = v;
  } else {
    return 0;
  }
  return 1;
}

// Runs the chosen action on the connected socket and returns its exit code; kNone sends nothing
// and returns 0.
int dvclient_archive(int fd, const DvclientArchiveOptions& o) {
  switch (o.action) {
    case DvclientArchiveOptions::kFiles:
      return list_files(fd, o);
    case DvclientArchiveOptions::kSpan:
      return print_span(fd, o);
    case DvclientArchiveOptions::kExport:
      return export_range(fd, o);
    case DvclientArchiveOptions::kBack:
      return step_back(fd, o);
    case DvclientArchiveOptions::kEvents:
      return list_events(fd, o);
    case DvclientArchiveOptions::kActivity:
      return show_activity(fd, o);
    case DvclientArchiveOptions::kNone:
      break;
  }
  return 0;
}
