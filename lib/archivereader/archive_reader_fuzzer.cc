// Serves every group of a data file built from the input: the first 4 bytes
// give the number of index records to point into it (their offsets and times
// follow), the rest is the data file. Whatever the bytes, each GET and GOTO
// must be answered without reading past the file.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/archive/archive_format.h"
#include "lib/archivereader/archive_reader.h"
#include "lib/platform/le.h"

namespace {

void write_file(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (n > 0) std::fwrite(p, 1, n, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dv;
  if (size < 1) return 0;
  size_t records = data[0] % 8;
  size_t index_bytes = records * 8;
  if (size < 1 + index_bytes) return 0;
  static std::string folder = [] {
    char t[] = "/tmp/arcreader_fuzzXXXXXX";
    return std::string(mkdtemp(t)) + "/";
  }();
  std::vector<uint8_t> id3(records * ARC_INDEX_RECORD_SIZE, 0);
  for (size_t i = 0; i < records; ++i) {
    put_u32le(id3.data() + i * 24 + 4, get_u32le(data + 1 + i * 8 + 4));  // time
    put_u32le(id3.data() + i * 24 + 8, get_u32le(data + 1 + i * 8));      // offset
  }
  write_file(arc_file_name(folder, 1, ARC_EXT_INDEX), id3.data(), id3.size());
  write_file(arc_file_name(folder, 1, ARC_EXT_DATA), data + 1 + index_bytes,
             size - 1 - index_bytes);

  ArchiveReader reader(folder, folder + "archive.filelist");
  reader.set_list({{1, static_cast<int32_t>(records), 0, 0, 0}});
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int big = 8 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  for (size_t i = 0; i < records; ++i) {
    for (GopMode mode : {GopMode::kGet, GopMode::kGoto}) {
      SocketSender out(sv[0], nullptr);
      reader.send_gop(out, ArcPosition{1, static_cast<int32_t>(i)}, mode, 0);
      uint8_t sink[65536];
      while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
