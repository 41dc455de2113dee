// Answers the activity and event queries over a set built from the input: the
// first byte gives the number of whole 24-byte index records that follow (at
// most 7, taken as they are: alarm byte, pair count, time, offset, pairs), the
// rest is the data file. Whatever the bytes, no query reads past a file.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/archive/archive_format.h"
#include "lib/platform/le.h"
#include "server/archive/archive_queries.h"

namespace {

void write_file(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (n > 0) std::fwrite(p, 1, n, f);
  std::fclose(f);
}

void drain(int fd) {
  uint8_t sink[65536];
  while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

std::string local_time(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char b[32] = "01/01/1970,00:00:00";
  if (localtime_r(&tt, &tm) != nullptr) std::strftime(b, sizeof b, "%d/%m/%Y,%H:%M:%S", &tm);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv;
  using namespace dv::server;
  if (size < 1) return 0;
  size_t records = data[0] % 8;
  size_t index_bytes = records * ARC_INDEX_RECORD_SIZE;
  if (size < 1 + index_bytes) return 0;
  static std::string folder = [] {
    char t[] = "/tmp/arcqueries_fuzzXXXXXX";
    return std::string(mkdtemp(t)) + "/";
  }();
  write_file(arc_file_name(folder, 1, ARC_EXT_INDEX), data + 1, index_bytes);
  write_file(arc_file_name(folder, 1, ARC_EXT_DATA), data + 1 + index_bytes,
             size - 1 - index_bytes);
  write_file(arc_file_name(folder, 1, ARC_EXT_EVENTS), data, size < 64 ? size : 64);

  int32_t first = records > 0 ? get_i32le(data + 1 + 4) : 0;
  int32_t last = records > 0 ? get_i32le(data + 1 + index_bytes - 24 + 4) : 0;
  ArchiveReader reader(folder, folder + "archive.filelist");
  reader.set_list({{1, static_cast<int32_t>(records), first, last, 0}});
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int big = 8 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  SocketSender out(sv[0], nullptr);
  int64_t a = arc_time64(first), b = arc_time64(last);
  for (int64_t t : {a - 1, a, (a + b) / 2, b, b + 1}) {
    for (EventSearch m : {EventSearch::kPrevious, EventSearch::kNext, EventSearch::kCurrent}) {
      send_event_search(reader, out, t, m);
      drain(sv[1]);
    }
  }
  send_all_events(reader, out, a, b);
  drain(sv[1]);
  for (int buckets : {1, 7, 999}) {
    std::string arg = local_time(a - 3) + "," + local_time(b + 3) + ",";
    char n[8];
    std::snprintf(n, sizeof n, "%03d", buckets);
    send_activity(reader, out, arg + n);
    drain(sv[1]);
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
