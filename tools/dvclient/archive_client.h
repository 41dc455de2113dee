// The archive half of dvclient, for video.archive and video.events: lists the
// archive's sets and its span, exports a time range of the cameras forwards
// into the same playable files as the live video (GET_TIME, then GET_INDEX
// with the position each reply names), steps backwards group by group, lists
// the events of a period and draws its activity map as text and as a PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DvclientArchiveOptions {
  enum Action { kNone, kFiles, kSpan, kExport, kBack, kEvents, kActivity };
  Action action = kNone;
  int64_t from = 0, to = 0;  // UNIX seconds
  double seconds = 10;       // --export: length of the range
  int groups = 10;           // --back: how many groups
  int buckets = 100;         // --activity: 1..999
  std::string output_dir;    // --export: where the stream files go
  std::string png;           // --activity: also draw the map into this file
  double timeout = 15;       // seconds for each reply
};

// Reads an archive option at argv[*i] (taking its values, *i moves past
// them). 1: taken, 0: not an archive option, -1: bad value (*error says why).
int parse_archive_option(int argc, char** argv, int* i, DvclientArchiveOptions* o,
                         std::string* error);

// "dd/mm/yyyy,hh:mm:ss" in local time, as the archive commands take it, or
// "@SECONDS" / plain decimal seconds since 1970. false for anything else.
bool parse_archive_time(const char* text, int64_t* out);
// The command form of a time: "dd/mm/yyyy,hh:mm:ss", local time.
std::string archive_command_time(int64_t t);

// Runs the action over a connection whose login was granted. Returns 0, 3
// for a protocol error (no reply in time, unexpected bytes, a failed write)
// or 4 when the archive holds nothing for the request.
int dvclient_archive(int fd, const DvclientArchiveOptions& o);

// ---------------------------------------------------------------- pieces

// One received GOP reply. frames holds the whole frames in order; a group
// answered in error mode (damaged on the server) has error_mode set and no
// frames.
struct ArchiveFrame {
  int stream = 0;
  uint32_t time_word = 0;  // video only
  std::vector<uint8_t> payload;
};
struct ArchiveGop {
  uint32_t file = 0;
  int32_t index = 0;
  int32_t position_time = 0;
  uint32_t group_time = 0;
  uint32_t next_file = 0;
  int32_t next_index = 0;
  int32_t next_time = 0;
  bool error_mode = false;
  std::vector<ArchiveFrame> frames;
};

// The stream types and codecs of the last data file header received; a reply
// without a header keeps the previous one.
struct ArchiveStreams {
  bool known = false;
  uint8_t types[256] = {};
  std::string codecs[256];
};

// Reads bytes from a socket with a time limit per read. Every length a reply
// names is checked before it is trusted.
class ReplyReader {
 public:
  ReplyReader(int fd, double timeout) : fd_(fd), timeout_(timeout) {}
  bool read(void* out, size_t n);
  const std::string& error() const { return error_; }
  bool fail(const std::string& what);

 private:
  int fd_;
  double timeout_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
  std::string error_;
};

// Reads one GOP reply. false with in->error() set when the bytes are not one.
bool read_gop_reply(ReplyReader* in, ArchiveStreams* streams, ArchiveGop* out);

// The activity map of GET_ACTIV_: channels in reply order.
struct ActivityMap {
  std::vector<int> streams;
  std::vector<std::vector<uint8_t>> levels;  // per channel, one level 0..63 per bucket
};
bool read_activity_reply(ReplyReader* in, ActivityMap* out);
// One row per channel, time across: darker = more activity. Grey PNG.
std::vector<uint8_t> activity_png(const ActivityMap& m);
// Grey PNG of width x height bytes (rows top down), written with stored
// deflate blocks.
std::vector<uint8_t> png_grey(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height);
