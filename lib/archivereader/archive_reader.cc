/*
 * Serves archive sets to a client. It keeps the set list, loaded from the list file or read
 * straight from the disc at the live edge, and turns times and stepped positions into (set, index)
 * positions. position_by_time uses the list and the one-file index cache (cache_index,
 * search_cached) to pick a set and record, while next_position and normalise step across set
 * boundaries using each entry's count. send_gop reads the record's data offset, walks the mapped
 * data file unit by unit and queues the file header, position headers and group data on the
 * SocketSender, falling back to send_error_mode when a unit would run past the mapping. The index
 * and data descriptors, the mapping and the stream table persist between calls and are reopened
 * only when the set changes or the file has lost its last link.
 */
#include "lib/archivereader/archive_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/archive/archive_format.h"
#include "lib/platform/fileio.h"
#include "lib/platform/le.h"
#include "lib/platform/log.h"

namespace dv {

// The 20-byte header is five little-endian 32-bit words: magic, set number, index, time, then a
// zero word.
void arc_encode_position_header(ArcPosition p, int32_t time, uint8_t out[20]) {
  put_u32le(out, ARC_POSITION_MAGIC);
  put_u32le(out + 4, p.file);
  put_i32le(out + 8, p.index);
  put_i32le(out + 12, time);
  put_u32le(out + 16, 0);
}

ArchiveReader::ArchiveReader(std::string folder, std::string list_path)
    : folder_(std::move(folder)), list_path_(std::move(list_path)) {
  // Every path is built by appending to folder_, so the trailing slash must be present; an empty
  // folder becomes "/".
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
}

// The list is reloaded only when the stamp differs from the last one stored, or when no list is
// held. A missing list empties list_ and clears have_list_, so the next call with a readable file
// loads it whatever its stamp.
bool ArchiveReader::refresh_list() {
  FileListStamp now = file_list_stamp(list_path_);
  if (!now.ok) {
    list_.clear();
    have_list_ = false;
    stamp_ = now;
    return false;
  }
  if (have_list_ && now == stamp_) return true;
  have_list_ = file_list_load(list_path_, &list_);
  // A new list means sets grew or went: a cached index may be stale.
  cached_ = false;
  cache_.clear();
  stamp_ = now;
  return have_list_;
}

// Leaves stamp_ and the index cache as they were.
void ArchiveReader::set_list(std::vector<FileListEntry> l) {
  list_ = std::move(l);
  have_list_ = true;
}

// Walks from p's set: a negative index borrows the previous set's count, and an index at or past
// the count spends this set's count and moves on. With sets A (10 records) then B (5): (B, -3)
// becomes (A, 7), (A, 12) becomes (B, 2), and (A, 16) runs past B and returns false with p at (B,
// 6).
bool ArchiveReader::normalise(ArcPosition* p) const {
  size_t at = 0;
  while (at < list_.size() && list_[at].file != p->file) ++at;
  // An unlisted set has no neighbours to walk to, so p is left untouched.
  if (at == list_.size()) return false;
  // 64-bit, so that a walk over many sets cannot overflow the index.
  int64_t i = p->index;
  for (;;) {
    if (i < 0) {
      if (at == 0) return false;
      --at;
      i += list_[at].count;
    } else if (i < list_[at].count) {
      p->file = list_[at].file;
      p->index = static_cast<int32_t>(i);
      return true;
    } else {
      i -= list_[at].count;
      if (at + 1 == list_.size()) return false;
      ++at;
    }
    p->file = list_[at].file;
    // p records how far the walk got, clamped to int32 range, so a false return leaves the last
    // set reached in p.
    p->index = static_cast<int32_t>(i < INT32_MIN ? INT32_MIN : i > INT32_MAX ? INT32_MAX : i);
  }
}

ArcPosition ArchiveReader::start_position() const {
  if (list_.empty()) {
    log_msg("Can't get file list\n");
    // Without a list both ends use set 0xFFFFFFFF, told apart by index -1 here and -2 for the
    // stop.
    return ArcPosition{0xFFFFFFFFu, -1};
  }
  return ArcPosition{list_.front().file, 0};
}

ArcPosition ArchiveReader::stop_position() const {
  if (list_.empty()) {
    log_msg("Can't get file list\n");
    return ArcPosition{0xFFFFFFFFu, -2};
  }
  return ArcPosition{list_.back().file, list_.back().count - 2};
}

// Answers from the cache when it holds this set's index and the record. Otherwise it reads the
// index file, reusing the descriptor kept by send_gop when that belongs to the same set.
int32_t ArchiveReader::position_time(ArcPosition p) const {
  // Index records are only ever appended: a cached one is still on the disc.
  if (cached_ && cached_set_ == p.file && cached_ext_ == ARC_EXT_INDEX && p.index >= 0 &&
      static_cast<size_t>(p.index) < cached_count()) {
    // The time is the second 32-bit word of a 24-byte record (offset 4); send_gop reads the data
    // offset from the third (offset 8).
    return get_i32le(cache_.data() + static_cast<size_t>(p.index) * ARC_INDEX_RECORD_SIZE + 4);
  }
  std::string path = arc_file_name(folder_, p.file, ARC_EXT_INDEX);
  UniqueFd own;
  int fd = -1;
  if (index_fd_.valid() && index_set_ == p.file) {
    fd = index_fd_.get();
  } else {
    own = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    fd = own.get();
  }
  struct stat st;
  // A file that stat can see but open cannot is answered with 0; a file stat cannot see either is
  // answered with -1.
  if (fd < 0) {
    if (::stat(path.c_str(), &st) != 0) {
      log_msg("stat of file %s error: %s\n", path.c_str(), strerror(errno));
      return -1;
    }
    log_msg("Can't open file %s: %s\n", path.c_str(), strerror(errno));
    return 0;
  }
  uint8_t rec[ARC_INDEX_RECORD_SIZE];
  // A record that is there answers at once; only a position past the end
  // needs the file's size.
  if (p.index >= 0 &&
      read_at(fd, static_cast<int64_t>(p.index) * ARC_INDEX_RECORD_SIZE, rec, sizeof rec) == 0) {
    return get_i32le(rec + 4);
  }
  if (::fstat(fd, &st) != 0) {
    log_msg("stat of file %s error: %s\n", path.c_str(), strerror(errno));
    return -1;
  }
  // Past the end the last whole record answers: a 100-byte file holds 4 records, so index 9 reads
  // record 3 at byte 72, and a negative index reads record 0.
  int64_t count = st.st_size / static_cast<int64_t>(ARC_INDEX_RECORD_SIZE);
  // A file shorter than one record has no time to give.
  if (count <= 0) return 0;
  int64_t i = p.index < count - 1 ? p.index : count - 1;
  if (i < 0) i = 0;
  if (read_at(fd, i * static_cast<int64_t>(ARC_INDEX_RECORD_SIZE), rec, sizeof rec) != 0) {
    return 0;
  }
  return get_i32le(rec + 4);
}

bool ArchiveReader::cache_index(uint32_t set) { return cache_file(set, ARC_EXT_INDEX); }

bool ArchiveReader::cache_file(uint32_t set, const char* ext) {
  // cached_ext_ is a std::string, so this compares extension text, not pointers.
  if (cached_ && cached_set_ == set && cached_ext_ == ext) return true;
  // Only one file is cached at a time: another set or extension drops the old contents first, so
  // every failure below leaves the cache empty with cached_ false.
  cached_ = false;
  cache_.clear();
  // Only the index uses the set's plain file name; every other extension goes through the summary
  // naming.
  std::string path = std::string(ext) == ARC_EXT_INDEX ? arc_file_name(folder_, set, ext)
                                                       : arc_summary_name(folder_, set, ext);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log_msg("Can't open file %s to cache: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!read_whole(fd.get(), &bytes)) {
    log_msg("Can't cache file %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  // A record still being appended is not a record yet.
  bytes.resize(bytes.size() - bytes.size() % ARC_INDEX_RECORD_SIZE);
  // A 50-byte file keeps 48 bytes, that is two records.
  cache_ = std::move(bytes);
  cached_ = true;
  cached_set_ = set;
  cached_ext_ = ext;
  return true;
}

namespace {
// Widens a record's 32-bit time with arc_time64 so it can be compared with the 64-bit search time.
int64_t record_time(const std::vector<uint8_t>& recs, size_t k) {
  return arc_time64(get_i32le(recs.data() + k * ARC_INDEX_RECORD_SIZE + 4));
}
}  // namespace

// Both modes are binary searches that rely on the records being ordered by time. The bounds checks
// below guarantee that the first and last records bracket t, so each loop ends on an existing
// record.
bool ArchiveReader::search_cached(int64_t t, int mode, int32_t* index) const {
  size_t count = cache_.size() / ARC_INDEX_RECORD_SIZE;
  if (count == 0) {
    *index = -1;
    return false;
  }
  if (t < record_time(cache_, 0)) {
    *index = 0;
    return false;
  }
  if (t > record_time(cache_, count - 1)) {
    *index = static_cast<int32_t>(count - 1);
    return false;
  }
  // Any mode other than 1 takes the last-not-later branch. With times 10, 20, 20, 30 and t = 20,
  // mode 1 ends at index 1 and the other branch at index 2.
  if (mode == 1) {
    // First record with time >= t.
    size_t lo = 0, hi = count - 1;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (record_time(cache_, mid) >= t) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    *index = static_cast<int32_t>(lo);
  } else {
    // Last record with time <= t.
    size_t lo = 0, hi = count - 1;
    while (lo < hi) {
      // Rounding mid up keeps lo = mid from looping forever when hi is lo + 1.
      size_t mid = lo + (hi - lo + 1) / 2;
      if (record_time(cache_, mid) <= t) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    *index = static_cast<int32_t>(lo);
  }
  return true;
}

namespace {

// Whether the group at offset is whole in data[0, size): it begins with a
// group header and runs, unit by unit, into the next group header or up to
// the end without a frame left open.
bool group_whole(const uint8_t* data, size_t size, const ArcFileHeader& h, uint64_t offset) {
  // An offset inside the file header or past the data cannot start a group.
  if (offset < h.length || offset >= size) return false;
  ArcDataWalker w(data, size);
  w.use_header(h);
  if (!w.seek(static_cast<size_t>(offset))) return false;
  ArcUnit u;
  if (w.next(&u) != ArcStatus::kOk || u.kind != ArcUnit::kGroupHeader) return false;
  for (;;) {
    if (w.at_end()) return !w.frame_open();
    if (w.next(&u) != ArcStatus::kOk) return false;
    if (u.kind == ArcUnit::kGroupHeader) return true;
    // Meeting a file header means the walk ran into another file's header instead of the next
    // group.
    if (u.kind == ArcUnit::kFileHeader) return false;
  }
}

// One set as its files are now, counting only the leading index records
// whose groups are whole in the data file. false when the set has none.
bool examine_live_set(const std::string& folder, uint32_t set, FileListEntry* out) {
  UniqueFd ifd(::open(arc_file_name(folder, set, ARC_EXT_INDEX).c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd dfd(::open(arc_file_name(folder, set, ARC_EXT_DATA).c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> recs;
  struct stat st;
  if (!ifd.valid() || !dfd.valid() || !read_whole(ifd.get(), &recs) ||
      ::fstat(dfd.get(), &st) != 0 || st.st_size <= 0) {
    return false;
  }
  // The integer division ignores the trailing bytes of a record still being written.
  const size_t n = recs.size() / ARC_INDEX_RECORD_SIZE;
  const size_t size = static_cast<size_t>(st.st_size);
  Mapping map;
  ArcFileHeader h;
  if (n == 0 || !map.map(dfd.get(), size, PROT_READ, MAP_SHARED) ||
      arc_decode_file_header(map.data(), size, &h) != ArcStatus::kOk) {
    return false;
  }
  // The data offset of record k, the third 32-bit word of its record.
  auto offset = [&](size_t k) -> uint64_t {
    return get_u32le(recs.data() + k * ARC_INDEX_RECORD_SIZE + 8);
  };
  // Records are appended after their groups' data, so the whole groups are
  // a leading run: the newest record decides first.
  size_t m = n;
  while (m > 0) {
    uint64_t off = offset(m - 1);
    // Any record but the newest counts as whole when its offset lies past the file header and
    // before the next record's offset, and that next offset is inside the file. Only the newest
    // record, which nothing after it bounds, needs the unit-by-unit walk.
    bool whole = m < n ? off >= h.length && off < offset(m) && offset(m) <= size
                       : group_whole(map.data(), size, h, off);
    if (whole) break;
    --m;
  }
  if (m == 0) return false;
  FileListEntry e;
  e.file = set;
  // The count is clamped to INT32_MAX before the narrowing cast.
  e.count = m > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m);
  // The span runs from the first record's time to the time of the last whole record.
  e.start = get_i32le(recs.data() + 4);
  e.end = get_i32le(recs.data() + (m - 1) * ARC_INDEX_RECORD_SIZE + 4);
  e.mask = arc_header_stream_mask(map.data(), size);
  *out = e;
  return true;
}

}  // namespace

bool ArchiveReader::look_at_live_edge() {
  struct stat st;
  // A folder that cannot be stat'ed leaves the list untouched.
  if (::stat(folder_.c_str(), &st) != 0) return false;
  const size_t before = list_.size();
  // The newest set's count before the look, so that growth inside that set also counts as growth.
  const int32_t before_count = list_.empty() ? 0 : list_.back().count;
  if (list_.empty()) {
    FileListScanner scan(folder_);
    scan.scan(false);
    list_ = file_list_time_sort(scan.scanned());
    if (list_.empty()) return false;
    have_list_ = true;
  }
  // A shorter recount replaces the entry too, and then the return value reports no growth.
  FileListEntry e;
  // The newest listed set may have grown, or (listed by the manager while
  // its newest records were ahead of the data) hold fewer whole groups.
  if (examine_live_set(folder_, list_.back().file, &e)) list_.back() = e;
  // Sets are numbered one after another: the next numbers are the sets the
  // list does not show yet. A set that begins before the list ends is not
  // one of them (a clock set back, a foreign copy) and ends the look.
  for (int k = 0; k < 64; ++k) {
    // At most 64 new sets are added per call; each must have an index file, hold at least one
    // whole group and start no earlier than the previous set ends.
    uint32_t next = list_.back().file + 1;
    if (::access(arc_file_name(folder_, next, ARC_EXT_INDEX).c_str(), F_OK) != 0) break;
    if (!examine_live_set(folder_, next, &e)) break;
    if (arc_time64(e.start) < arc_time64(list_.back().end)) break;
    list_.push_back(e);
  }
  // A cached index of the newest set may be older than its file now.
  cached_ = false;
  cache_.clear();
  return list_.size() > before || (!list_.empty() && list_.back().count > before_count);
}

bool ArchiveReader::after_archive(int64_t t) const {
  // Because an empty list counts every t as after the archive, position_by_time looks at the live
  // edge first.
  return list_.empty() || t > arc_time64(list_.back().end);
}

bool ArchiveReader::position_by_time(int64_t t, ArcPosition* p) {
  if (after_archive(t)) look_at_live_edge();
  // Still past the end after the look: the answer is one past the newest group.
  if (!list_.empty() && after_archive(t)) {
    *p = ArcPosition{list_.back().file, list_.back().count};
    return false;
  }
  *p = ArcPosition{list_.empty() ? 0u : list_.front().file, 0};
  // holding ends as the oldest set whose span contains t; after_gap is the newest set that starts
  // after t while its predecessor ends before t.
  ptrdiff_t holding = -1, after_gap = -1;
  for (ptrdiff_t i = static_cast<ptrdiff_t>(list_.size()) - 1; i >= 0; --i) {
    const FileListEntry& e = list_[i];
    if (arc_time64(e.start) <= t && t <= arc_time64(e.end)) {
      holding = i;  // walking towards older sets, so the older one wins
    } else if (after_gap < 0 && t < arc_time64(e.start) && i > 0 &&
               arc_time64(list_[i - 1].end) < t) {
      after_gap = i;
    }
  }
  if (holding >= 0) {
    const FileListEntry& e = list_[holding];
    int32_t index = 0;
    // index keeps whatever search_cached left, even on a false return. Only the -1 of an empty
    // cache becomes 0, and a cache that cannot be loaded leaves 0, the start of the set.
    if (cache_index(e.file)) search_cached(t, 1, &index);
    if (index < 0) index = 0;
    *p = ArcPosition{e.file, index};
    return true;
  }
  if (after_gap >= 0) {
    *p = ArcPosition{list_[after_gap].file, 0};
    return true;
  }
  // Reached when no span holds t and t falls in no gap; *p stays (first set, 0).
  return false;
}

ArcPosition ArchiveReader::next_position(ArcPosition p, int direction) const {
  // Steps one record and normalises. Falling off either end wraps: backwards past the first set
  // gives stop_position, forwards past the newest gives start_position.
  ArcPosition n{p.file, direction == ARC_BACKWARDS ? p.index - 1 : p.index + 1};
  // Decrementing INT32_MIN would overflow, so it becomes -1, which normalise carries into the
  // previous set.
  if (p.index == INT32_MIN && direction == ARC_BACKWARDS) n.index = -1;
  if (!normalise(&n)) n = direction == ARC_BACKWARDS ? stop_position() : start_position();
  return n;
}

bool ArchiveReader::send_position(SocketSender& out, ArcPosition p) {
  uint8_t h[ARC_POSITION_HEADER_SIZE];
  // The time field is looked up in p's set index through position_time.
  arc_encode_position_header(p, position_time(p), h);
  return out.add(h, sizeof h);
}

// The error-mode reply pairs a position header with a zeroed group header that carries only the
// magic. When the group's own header already went out, only the second pair, naming the next
// position, is sent.
bool ArchiveReader::send_error_mode(SocketSender& out, ArcPosition p, int direction,
                                    bool group_sent) {
  log_msg("Error mode\n");
  uint8_t g[ARC_GROUP_HEADER_BASE] = {};
  put_u32le(g, ARC_GROUP_MAGIC);
  if (!group_sent) {
    if (!send_position(out, p)) {
      log_msg("first write_ar_hdr() failed\n");
      return false;
    }
    log_msg("Error mode: ARHDR 1st pos: %.8x %d\n", p.file, p.index);
    if (!out.add(g, sizeof g)) {
      log_msg("first arsend(qvs3_idx_hdr) failed\n");
      return false;
    }
  }
  ArcPosition n = next_position(p, direction);
  if (!send_position(out, n)) {
    log_msg("second write_ar_hdr() failed\n");
    return false;
  }
  log_msg("Error mode: ARHDR 2nd pos: %.8x %d\n", n.file, n.index);
  if (!out.add(g, sizeof g)) {
    log_msg("second send_buf_add(qvs3_idx_hdr) failed\n");
    return false;
  }
  log_msg("Error mode: OK\n");
  return true;
}

bool ArchiveReader::send_missing(SocketSender& out, ArcPosition p, int direction) {
  bool ok = send_error_mode(out, p, direction, false);
  // The sender is flushed even when queuing failed; true only when queuing and the flush both
  // worked and the sender was not stopped.
  return out.sync() && ok && !out.stopped();
}

void ArchiveReader::release_files() {
  // With both descriptors invalid, the next send_gop reopens the files by name even for the same
  // set, because still_linked fails on an invalid descriptor.
  index_fd_.reset();
  data_map_.reset();
  data_fd_.reset();
}

namespace {
bool still_linked(const UniqueFd& fd, struct stat* st) {
  // A link count of 0 means the file was unlinked, and the caller then reopens it by name, which
  // fails if the set is gone. st is filled for the caller.
  return fd.valid() && ::fstat(fd.get(), st) == 0 && st->st_nlink > 0;
}
}  // namespace

GopResult ArchiveReader::send_gop(SocketSender& out, ArcPosition p, GopMode mode, int direction) {
  if (!normalise(&p)) {
    log_msg("get_real_pos() failed\n");
    return GopResult::kNoPosition;
  }
  // The files of the set met by the previous GOP are used again while they
  // still have a name: diskkeeper's unlink takes it away, and the set is then
  // opened anew, so that its absence is noticed. An unlinked file stays
  // readable through a descriptor or mapping taken before the unlink.
  struct stat st {};
  std::string index_path = arc_file_name(folder_, p.file, ARC_EXT_INDEX);
  // The index descriptor is reused only for the same set while the file still has a name.
  if (index_set_ != p.file || !still_linked(index_fd_, &st)) {
    index_fd_.reset();
    UniqueFd ifd(::open(index_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ifd.valid()) {
      log_msg("Can't open file=\"%s\"\n", index_path.c_str());
      return GopResult::kNoIndex;
    }
    index_fd_ = std::move(ifd);
    index_set_ = p.file;
  }
  uint8_t rec[ARC_INDEX_RECORD_SIZE];
  // A record the index no longer holds (the list is older than the file)
  // points nowhere: the offset past any file sends the group to error mode.
  uint64_t group_offset = UINT64_MAX;
  // After normalise, p.index is non-negative, so the cast is exact. A record past the cached copy
  // is read from the open index file, which may have grown since it was cached.
  if (cache_index(p.file) && static_cast<size_t>(p.index) < cached_count()) {
    group_offset =
        get_u32le(cache_.data() + static_cast<size_t>(p.index) * ARC_INDEX_RECORD_SIZE + 8);
  } else if (read_at(index_fd_.get(), static_cast<int64_t>(p.index) * ARC_INDEX_RECORD_SIZE, rec,
                     sizeof rec) == 0) {
    group_offset = get_u32le(rec + 8);
  }

  // Both branches leave st holding the data file's status: the reuse path through still_linked,
  // the reopen path through fstat. Its size drives the mapping below.
  if (data_set_ != p.file || !still_linked(data_fd_, &st)) {
    data_map_.reset();
    data_fd_.reset();
    std::string data_path = arc_file_name(folder_, p.file, ARC_EXT_DATA);
    UniqueFd dfd(::open(data_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!dfd.valid()) {
      log_msg("Can't open file %s", data_path.c_str());
      return GopResult::kNoData;
    }
    if (::fstat(dfd.get(), &st) != 0) {
      log_msg("mmap error: %s", strerror(errno));
      return GopResult::kNoData;
    }
    data_fd_ = std::move(dfd);
    data_set_ = p.file;
  }
  if (st.st_size <= 0) {
    log_msg("mmap error: %s", "empty file");
    return GopResult::kNoData;
  }
  // A set still being recorded grows: map it again at its new size.
  const size_t len = static_cast<size_t>(st.st_size);
  // The file is remapped only when its size changed, so a set that grew between GOPs is mapped
  // afresh at its full size.
  if (!data_map_.valid() || data_map_.size() != len) {
    data_map_.reset();
    if (!data_map_.map(data_fd_.get(), len, PROT_READ, MAP_SHARED)) {
      log_msg("mmap error: %s", strerror(errno));
      return GopResult::kNoData;
    }
  }
  const uint8_t* d = data_map_.data();

  // The stream table is rebuilt once per set. A header that does not decode leaves every stream
  // unlisted and valid false, so any data unit falls into error mode and the decode is retried on
  // the next call.
  if (!streams_.valid || streams_.set != p.file) {
    streams_ = StreamTable{};
    ArcFileHeader h;
    if (arc_decode_file_header(d, len, &h) == ArcStatus::kOk) {
      for (const ArcStreamInfo& s : h.streams) {
        streams_.types[s.number] = s.type;
        streams_.listed[s.number] = true;
      }
      streams_.valid = true;
      streams_.set = p.file;
    }
  }

  bool ok = true;
  // The header length is the sum of two 16-bit fields at bytes 4 and 6. The header is sent only
  // when it fits in the file; a missing or oversized header is logged without stopping the reply.
  if (len >= ARC_FILE_HEADER_MIN && get_u32le(d) == ARC_FILE_MAGIC) {
    size_t hlen = static_cast<size_t>(get_u16le(d + 4)) + get_u16le(d + 6);
    if (hlen > len) {
      log_msg("Error: QVS file has not header sign!\n");
    } else if (!out.add_stable(d, hlen)) {
      log_msg("Error: send_buf_add_mmaped_data() failed\n");
      ok = false;
    }
  } else {
    log_msg("Error: QVS file has not header sign!\n");
  }

  bool first_seen = false;
  bool error_mode = false;
  uint64_t bytes = 0;
  uint32_t largest_tc = 0;
  uint8_t group[ARC_GROUP_HEADER_BASE] = {};
  bool frame_known = false;  // a first chunk's time word was read in this group
  uint8_t frame_no = 0;
  // An offset past the file, such as UINT64_MAX for an unreadable record, starts at len, so the
  // loop ends at once in error mode with no group seen.
  size_t pos = group_offset > len ? len : static_cast<size_t>(group_offset);

  while (ok && !out.stopped()) {
    // With fewer than 4 bytes left, a clean end needs a group already started and pos exactly at
    // len.
    if (len - pos < 4) {
      log_msg("End of qvs3 file (file 0x%08X idx 0x%08X) data %d\n", p.file,
              static_cast<uint32_t>(p.index), static_cast<int>(bytes));
      if (!first_seen) {
        log_msg("Incorrect idx: end of qvs3-file\n");
        error_mode = true;
      } else if (pos != len) {
        // A few bytes that cannot be a unit: the group was cut.
        error_mode = true;
      }
      break;
    }
    uint32_t word = get_u32le(d + pos);
    if (word == ARC_FILE_MAGIC) {
      // A file header ends the group; before any group it means the offset did not point at one.
      if (!first_seen) error_mode = true;
      break;
    }
    if (word == ARC_GROUP_MAGIC) {
      // The next group header ends this group.
      if (first_seen) break;
      if (len - pos < ARC_GROUP_HEADER_BASE) {
        log_msg("mmaped_data_copy(qvs3_idx_hdr) error.\n");
        error_mode = true;
        break;
      }
      // Byte 12 gives how many extra bytes follow the fixed group header; n = 6 consumes
      // ARC_GROUP_HEADER_BASE + 6 bytes.
      size_t n = d[pos + 12];
      if (len - pos - ARC_GROUP_HEADER_BASE < n) {
        log_msg("send_buf_add_mmaped_data(qvs3_idx_hdr.count) failed\n");
        error_mode = true;
        break;
      }
      memcpy(group, d + pos, sizeof group);
      if (!send_position(out, p)) {
        ok = false;
        break;
      }
      if (!out.add(group, sizeof group)) {
        log_msg("first send_buf_add(qvs3_idx_hdr) failed\n");
        ok = false;
        break;
      }
      if (!out.add_stable(d + pos + ARC_GROUP_HEADER_BASE, n)) {
        log_msg("send_buf_add_mmaped_data(qvs3_idx_hdr.count) failed\n");
        ok = false;
        break;
      }
      pos += ARC_GROUP_HEADER_BASE + n;
      // bytes restarts at the group header plus its extra bytes, then grows by every unit sent.
      bytes = ARC_GROUP_HEADER_BASE + n;
      first_seen = true;
      continue;
    }
    if (!first_seen) {
      log_msg("is_1st_idx not set\n");
      error_mode = true;
      break;
    }
    ArcChunkWord c = arc_unpack_chunk_word(word);
    // A stream not named in the file header has no known type, so the rest of the group cannot be
    // parsed.
    if (!streams_.listed[c.stream]) {
      log_msg("Error: Unknown stream %i!\n", c.stream);
      error_mode = true;
      break;
    }
    uint8_t type = streams_.types[c.stream];
    bool video = (type & ARC_TYPE_VIDEO) != 0;
    size_t head = 4;
    uint32_t time_word = 0;
    // A video frame's first chunk carries an extra word: its high 16 bits give the frame number
    // GOTO checks, its low 16 the value tracked in largest_tc.
    if (video && c.first) {
      if (len - pos < 8) {
        log_msg("mmaped_data_copy(dvid_hdr) failed");
        error_mode = true;
        break;
      }
      time_word = get_u32le(d + pos + 4);
      head = 8;
      frame_known = true;
      frame_no = static_cast<uint8_t>(time_word >> 16);
    }
    if (len - pos - head < c.length) {
      log_msg("End of qvs3 file (file 0x%08X idx 0x%08X) data %d\n", p.file,
              static_cast<uint32_t>(p.index), static_cast<int>(bytes));
      error_mode = true;
      break;
    }
    // Streams the client switched off or that are hidden are stepped over, not sent. In GOTO mode
    // only text units, and video units following a first chunk with frame number 0, go out.
    bool skip = strip[c.stream] != 0 || hidden[c.stream] != 0;
    if (mode == GopMode::kGoto && !skip) {
      bool key_video = video && frame_known && frame_no == 0;
      skip = !((type & ARC_TYPE_TEXT) != 0 || key_video);
    }
    if (!skip) {
      if (!out.add_stable(d + pos, 4)) {
        log_msg("send_buf_add(data_hdr) failed\n");
        ok = false;
        break;
      }
      if (head == 8) {
        if (!out.add_stable(d + pos + 4, 4)) {
          log_msg("send_buf_add(dvid_hdr) failed\n");
          ok = false;
          break;
        }
        uint32_t tc = time_word & 0xFFFF;
        if (tc > largest_tc) largest_tc = tc;
      }
      if (!out.add_stable(d + pos + head, c.length)) {
        log_msg("send_buf_add_mmaped_data(data) failed\n");
        ok = false;
        break;
      }
      bytes += head + c.length;
    }
    // pos also advances over skipped units, while bytes counts only what was sent.
    pos += head + c.length;
  }

  if (ok && !out.stopped()) {
    // Even in error mode the reply still names the next position. On success the stored group
    // header is re-sent as a closing header: its time word is raised by largest_tc / 1000 (500
    // with largest_tc 2500 becomes 502), the byte count is written in and the extra length is
    // zeroed.
    if (error_mode) {
      ok = send_error_mode(out, p, direction, first_seen);
    } else {
      ArcPosition n = next_position(p, direction);
      ok = send_position(out, n);
      put_u32le(group + 4, get_u32le(group + 4) + largest_tc / 1000);
      put_u32le(group + 8, static_cast<uint32_t>(bytes));
      group[12] = 0;
      ok = ok && out.add(group, sizeof group);
    }
  }
  // The sender is flushed in every case, and any queuing, flush or stop failure makes the whole
  // reply count as failed.
  bool flushed = out.sync();
  if (!ok || !flushed || out.stopped()) {
    log_msg("write_data() failed\n");
    return GopResult::kSendFailed;
  }
  return GopResult::kSent;
}

}  // namespace dv
