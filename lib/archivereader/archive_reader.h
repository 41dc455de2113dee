// The archive reader shared by the archive roles of video.qvs (playback,
// events, activity), the CGI download and the alarm clip recorder: the
// per-connection context (strip and hidden tables, folder, file list, one
// cached index file, the stream table of the last data file), positions and
// their normalisation across sets, searches by time, and the transmission of
// one group of pictures with the position records that let a client walk the
// archive.
//
// Every offset, length and count read from an archive file is checked
// against the bytes really mapped: a damaged or truncated group is answered
// in error mode (which still names the next position), never read past. A
// set that diskkeeper deletes while it is read is answered as a missing one;
// a mapping already made stays valid after the unlink.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/archivereader/file_list.h"
#include "lib/archivereader/socket_sender.h"
#include "lib/platform/fileio.h"

namespace dv {

struct ArcPosition {
  uint32_t file = 0;
  int32_t index = 0;
  bool operator==(const ArcPosition&) const = default;
};

inline constexpr uint32_t ARC_POSITION_MAGIC = 0xE5E5E505;  // bytes 05 E5 E5 E5
inline constexpr size_t ARC_POSITION_HEADER_SIZE = 20;
void arc_encode_position_header(ArcPosition p, int32_t time, uint8_t out[20]);

enum class GopMode { kGet = 0, kGoto = 1 };
inline constexpr int ARC_BACKWARDS = 1;  // direction; anything else is forwards

enum class GopResult {
  kSent,        // the reply (or its error-mode form) went out
  kNoPosition,  // the position lies outside the archive: nothing sent
  kNoIndex,     // the set's index file cannot be opened: nothing sent
  kNoData,      // the set's data file cannot be mapped: nothing sent
  kSendFailed,  // the socket failed
};

class ArchiveReader {
 public:
  // folder: the archive folder (a "/" is appended when missing); list_path:
  // the resolved path of the file list file.
  ArchiveReader(std::string folder, std::string list_path);

  uint8_t strip[256] = {};   // 1 = switched off by the client
  uint8_t hidden[256] = {};  // 1 = hidden by the private filter

  const std::string& folder() const { return folder_; }

  // Reads the file list again when the file was replaced since the last
  // read. false when there is no list file.
  bool refresh_list();
  bool have_list() const { return have_list_; }
  const std::vector<FileListEntry>& list() const { return list_; }
  // For tests and tools that build the list themselves.
  void set_list(std::vector<FileListEntry> l);

  // Moves p.index across neighbouring sets until it lies inside one. false
  // when p.file is not listed or p falls off either end (p as far as it got).
  bool normalise(ArcPosition* p) const;
  // (first set, 0) and (last set, count - 2); (-1,-1) and (-1,-2) without a
  // list.
  ArcPosition start_position() const;
  ArcPosition stop_position() const;
  // Time of record min(index, count - 1) (at least 0) of the set's index,
  // read from the file: -1 when the file cannot be examined, 0 when it cannot
  // be opened or holds no record.
  int32_t position_time(ArcPosition p) const;

  // Loads a set's index into the cache (a no-op when it is there). false
  // (cache empty) when it cannot be read.
  bool cache_index(uint32_t set);
  // The same for one of the set's summary indexes (ext "30m" ... "7d"): they
  // share the index's record layout and the one cache.
  bool cache_file(uint32_t set, const char* ext);
  size_t cached_count() const { return cache_.size() / 24; }  // 24-byte records
  const std::vector<uint8_t>& cached_index() const { return cache_; }
  // Searches the cached index for t: mode 1 the first record not earlier,
  // mode -1 the last record not later. Returns true when t lies within the
  // records' times; otherwise *index is 0 (t before) or count - 1 (after),
  // or -1 for an empty cache.
  bool search_cached(int64_t t, int mode, int32_t* index) const;
  // The position of time t: the set whose span holds t (the older one when
  // two share t), searched for the first record not earlier; else the set
  // after a gap that t falls in, index 0. A t past the list's end (or an
  // empty list) first makes the reader look at the live edge. false when t
  // lies outside the archive: *p = (first set, 0) for a t before it, and
  // one past the newest group, (newest set, its count), for a t after it.
  bool position_by_time(int64_t t, ArcPosition* p);
  // True when t lies after everything the list holds (an empty list holds
  // nothing: every t is after it).
  bool after_archive(int64_t t) const;

  // The file list manager rescans only every few minutes, so the list may
  // lag behind the recorder. This reads the archive's newest sets straight
  // from the disc: the last listed set again, the sets numbered after it,
  // or the whole folder when the list is empty or missing. Only whole groups
  // count: the index records of the newest set may name data that is not
  // (yet) all in the data file, and such a record, with all after it, is
  // left out. true when the list grew.
  bool look_at_live_edge();

  // Sends the reply to one GET or GOTO of position p: the data file's
  // header, the position header of p, p's group header, its data units, the
  // position header of the next group in direction and the closing group
  // header. A damaged group is answered in error mode.
  GopResult send_gop(SocketSender& out, ArcPosition p, GopMode mode, int direction);
  // The answer to a GET or GOTO of a position that cannot be sent (outside
  // the archive, its set gone, no archive at all): the error-mode reply for
  // p, which names the next position in direction as any error-mode reply
  // does, so the client is never left waiting. false when sending failed.
  bool send_missing(SocketSender& out, ArcPosition p, int direction);
  // Lets go of the files kept open between GOPs, so that a set diskkeeper
  // deleted frees its disc space while the client pauses.
  void release_files();

 private:
  struct StreamTable {
    bool valid = false;
    uint32_t set = 0;
    uint8_t types[256] = {};
    bool listed[256] = {};
  };
  ArcPosition next_position(ArcPosition p, int direction) const;
  bool send_error_mode(SocketSender& out, ArcPosition p, int direction, bool group_sent);
  bool send_position(SocketSender& out, ArcPosition p);

  std::string folder_;
  std::string list_path_;
  std::vector<FileListEntry> list_;
  bool have_list_ = false;
  FileListStamp stamp_;
  bool cached_ = false;
  uint32_t cached_set_ = 0;
  std::string cached_ext_;
  std::vector<uint8_t> cache_;  // whole 24-byte records only
  StreamTable streams_;
  // The index and data file of the last GOP's set stay open (the data file
  // mapped) while they keep their names: a walk through a set opens and maps
  // it once. The index is read again for the position headers.
  UniqueFd index_fd_;
  uint32_t index_set_ = 0;
  UniqueFd data_fd_;
  Mapping data_map_;
  uint32_t data_set_ = 0;
};

}  // namespace dv
