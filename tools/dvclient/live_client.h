// The live half of dvclient: reads the live byte stream of a video.online
// connection, writes each camera's video to a file a player opens, prints the
// digest and the events as they come, and sends the stream commands.
#pragma once

#include <string>
#include <vector>

struct DvclientLiveOptions {
  std::string output_dir;             // where stream files go; empty: write none
  double seconds = 10;                // how long to record; <= 0: until the server ends
  std::vector<std::string> commands;  // sent right after the digest, e.g. "STRIP_3", "NEXT_INDEX"
  bool print_digest = true;           // the digest's streams, one line each
  bool print_events = true;           // event texts and alarm bits as they come
};

// Returns 0 when the time ran out or the server ended the stream cleanly,
// 1 on unexpected bytes or a failed write.
int dvclient_live(int fd, const DvclientLiveOptions& o);
