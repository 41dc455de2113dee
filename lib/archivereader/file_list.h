// The archive's file list: one 20-byte record per set, in ascending time,
// kept by the file list manager in "/var/run/archive.filelist" and read by
// every archive reader. This module holds the record format, loading and
// saving the list file, the scan of the archive folder with its seen table,
// and the time sort that leaves out overlapping sets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dv {

inline constexpr const char* FILE_LIST_PATH = "/var/run/archive.filelist";  // logical
inline constexpr size_t FILE_LIST_RECORD_SIZE = 20;

struct FileListEntry {
  uint32_t file = 0;  // set number
  int32_t count = 0;  // index records: .id3 size / 24
  int32_t start = 0;  // time of the first index record
  int32_t end = 0;    // time of the last whole index record
  uint32_t mask = 0;  // bit n: the data file lists stream n (< 32) as video or audio
  bool operator==(const FileListEntry&) const = default;
};

// Archive times are unsigned 32-bit seconds; compare them widened.
inline int64_t arc_time64(int32_t t) { return static_cast<int64_t>(static_cast<uint32_t>(t)); }

std::vector<uint8_t> file_list_encode(const std::vector<FileListEntry>& list);
// Whole records only: a partial tail is ignored.
std::vector<FileListEntry> file_list_decode(const uint8_t* p, size_t n);

// Reads the list file. false (logged) when it cannot be opened or read; the
// records read before a read error stay in *out.
bool file_list_load(const std::string& path, std::vector<FileListEntry>* out);
// Writes path + ".tmp", syncs it and renames it over path, so that a reader
// sees the old list or the new one, whole. 0 or -1 (logged).
int file_list_save(const std::string& path, const std::vector<FileListEntry>& list);

// Identity of the list file as last read, to notice a replacement (a rename
// gives a new inode, and the nanosecond time tells two saves in one second
// apart). ok false when the file cannot be examined.
struct FileListStamp {
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const FileListStamp&) const = default;
};
FileListStamp file_list_stamp(const std::string& path);

// Index file names the list takes: exactly eight hexadecimal digits and
// ".id3". Anything else in the folder (editor copies, "x.id3.bak", names
// longer or shorter) is left alone.
bool arc_parse_index_name(std::string_view name, uint32_t* set);

// Examines one set: count, first and last time from its .id3, stream mask
// from its .qvs3 header (0 when the data file is missing or its header is
// damaged). Returns false (logged) when the index file cannot be examined or
// opened. id3_size gets the size examined.
bool file_list_examine(const std::string& folder, uint32_t set, FileListEntry* out,
                       uint64_t* id3_size);

// Stream mask of a data file header (bytes at its start): bit n for every
// stream n < 32 of type video or audio. 0 when the header is damaged.
uint32_t arc_header_stream_mask(const uint8_t* p, size_t n);

// The scan of the archive folder. The scanned list is kept by set number,
// one entry per set: a set whose index grew is updated in place, so a later
// deletion removes it entirely. The seen table remembers the .id3 size of
// every set met, so unchanged sets are not opened again.
class FileListScanner {
 public:
  explicit FileListScanner(std::string folder) : folder_(std::move(folder)) {}
  // Walks the folder once. one_file: stop after the first set taken (a
  // quick first list). Returns true when the list changed. A folder that
  // cannot be listed changes nothing.
  bool scan(bool one_file);
  // The scanned sets in set-number order.
  std::vector<FileListEntry> scanned() const;
  const std::string& folder() const { return folder_; }

 private:
  struct Seen {
    uint64_t size = 0;
    bool seen = false;
  };
  std::string folder_;
  std::map<uint32_t, Seen> seen_;
  std::map<uint32_t, FileListEntry> list_;
};

// Orders the scanned sets (set-number order, so the newest numbers last) by
// time: starting from the last set, earlier-numbered sets are placed before
// or after the list built so far when they lie wholly before or after it, and
// left out when they overlap it. Sets that only touch at one second are kept
// (the reader's search by time resolves that second to the older set).
std::vector<FileListEntry> file_list_time_sort(const std::vector<FileListEntry>& scanned);

}  // namespace dv
