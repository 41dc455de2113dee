// The live half of dvclient: reads the live byte stream of a video.online
// connection, writes each camera's video to a file a player opens, prints the
// digest and the events as they come, and sends the stream commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DvclientLiveOptions {
  std::string output_dir;             // where stream files go; empty: write none
  double seconds = 10;                // how long to record; <= 0: until the server ends
  std::vector<std::string> commands;  // sent right after the digest, e.g. "STRIP_3", "NEXT_INDEX"
  bool print_digest = true;           // the digest's streams, one line each
  bool print_events = true;           // event texts and alarm marks as they come
};

// Returns 0 when the time ran out or the server ended the stream cleanly,
// 1 on unexpected bytes or a failed write, kDvclientLiveBusy when the server
// had no room for another viewer.
constexpr int kDvclientLiveBusy = 2;
int dvclient_live(int fd, const DvclientLiveOptions& o);

// The reader of the live byte stream: the digest, then group headers and
// chunks, taken as they come. Every length is checked against the bytes there.
struct LiveStreamInfo {
  int number;
  uint8_t type;
  std::string codec, name, params;
};

class LiveStreamReader {
 public:
  std::function<void(const std::vector<LiveStreamInfo>&)> on_digest;
  std::function<void(uint32_t gop_time, uint32_t counter, uint32_t counted)> on_group;
  // level: bits 0..4 of the frame's level; alarm: bit 5. time_word: 0 unless video.
  std::function<void(int stream, uint8_t level, bool alarm, uint32_t time_word,
                     const std::vector<uint8_t>& payload)>
      on_frame;

  // False once the bytes break the stream's rules (error() says how).
  bool feed(const uint8_t* data, size_t size);
  const std::string& error() const { return error_; }
  bool inside_frame() const { return open_; }
  // The server sent the busy answer instead of the digest: no room for
  // another viewer; nothing else follows.
  bool busy() const { return busy_; }
  uint64_t position() const { return pos_; }

 private:
  bool unit();
  bool fail(const std::string& what);

  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // first unread byte of buf_
  uint64_t pos_ = 0;  // stream position of buf_[start_]
  bool have_digest_ = false;
  bool busy_ = false;
  uint8_t types_[256] = {};
  uint32_t since_ = 0;
  bool open_ = false;
  int open_stream_ = -1;
  uint8_t open_level_ = 0;
  uint32_t open_time_ = 0;
  std::vector<uint8_t> payload_;
  std::string error_;
};
