// Reading an archive folder without the recorder or the servers: the sets
// with their data file headers and index records, their event entries, and
// one group at a time with its frames put together. Nothing is trusted that
// was not checked first; every damage becomes a text for the user, never a
// crash. Nothing in the folder is changed (a set being written by a running
// recorder is read as far as its index reaches).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/archive/archive_format.h"

namespace dvexport {

struct ArchiveSet {
  uint32_t number = 0;
  std::string data_path;
  uint64_t data_size = 0;
  bool readable = false;  // the data file header decoded
  std::string damage;     // why not readable, or what is wrong with the index
  dv::ArcFileHeader header;
  std::vector<dv::ArcIndexRecord> index;  // the whole records, in file order

  bool has_groups() const { return readable && !index.empty(); }
  int64_t first_time() const;  // of the first index record (0 without one)
  int64_t last_time() const;
  // The stream record of the header, or null.
  const dv::ArcStreamInfo* stream(int stream_number) const;
  bool is_video(int stream_number) const;
};

// The sets of folder (ending in "/"), in time order (sets without index
// records by number, after the others). false with *error when the folder
// cannot be listed.
bool scan_folder(const std::string& folder, std::vector<ArchiveSet>* sets, std::string* error);

// The event entries of a set, up to the first damaged one (*damage tells).
std::vector<dv::ArcEventEntry> read_events(const std::string& folder, const ArchiveSet& set,
                                           std::string* damage);

struct GroupFrame {
  uint8_t stream = 0;
  bool has_time = false;  // video: time code and frame number are valid
  uint16_t time_code = 0;
  uint8_t frame_no = 0;
  size_t offset = 0;  // of the payload in Group::bytes
  size_t size = 0;
};

struct Group {
  int64_t time = 0;
  std::vector<GroupFrame> frames;  // in file order
  std::vector<uint8_t> bytes;      // the payloads, one after another
  const uint8_t* payload(const GroupFrame& f) const { return bytes.data() + f.offset; }
};

// Reads group k of a readable set. false with *damage (a sentence naming
// the set and the group) when the group cannot be read whole.
class GroupReader {
 public:
  bool read(const ArchiveSet& set, size_t k, Group* out, std::string* damage);

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace dvexport
