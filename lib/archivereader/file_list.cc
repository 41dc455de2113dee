/*
 * Turns the archive folder into the time-ordered list of sets that readers load. A scan takes
 * names of eight hex digits plus .id3, re-examines only sets whose index size changed since the
 * last walk, and reads from each its record count, first and last index time and the stream mask
 * of its data file header. The entries, kept by set number, are ordered by time with overlapping
 * sets dropped, encoded as fixed 20-byte little-endian records and saved through a staged file
 * renamed over the list; loading decodes whole records only. A stat stamp of the list file lets a
 * reader tell when a save has replaced it.
 */
#include "lib/archivereader/file_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/archive/archive_format.h"
#include "lib/platform/fileio.h"
#include "lib/platform/le.h"
#include "lib/platform/log.h"

namespace dv {

std::vector<uint8_t> file_list_encode(const std::vector<FileListEntry>& list) {
  // Record layout: set at 0, count at 4, start at 8, end at 12, mask at 16; the buffer is sized
  // exactly for the records written.
  std::vector<uint8_t> out(list.size() * FILE_LIST_RECORD_SIZE);
  uint8_t* p = out.data();
  for (const FileListEntry& e : list) {
    put_u32le(p, e.file);
    put_i32le(p + 4, e.count);
    put_i32le(p + 8, e.start);
    put_i32le(p + 12, e.end);
    put_u32le(p + 16, e.mask);
    p += FILE_LIST_RECORD_SIZE;
  }
  return out;
}

std::vector<FileListEntry> file_list_decode(const uint8_t* p, size_t n) {
  std::vector<FileListEntry> out;
  out.reserve(n / FILE_LIST_RECORD_SIZE);
  // Only whole records are read: 41 bytes give two entries and the last byte is dropped.
  for (size_t at = 0; at + FILE_LIST_RECORD_SIZE <= n; at += FILE_LIST_RECORD_SIZE) {
    FileListEntry e;
    e.file = get_u32le(p + at);
    e.count = get_i32le(p + at + 4);
    e.start = get_i32le(p + at + 8);
    e.end = get_i32le(p + at + 12);
    e.mask = get_u32le(p + at + 16);
    out.push_back(e);
  }
  return out;
}

bool file_list_load(const std::string& path, std::vector<FileListEntry>* out) {
  // Cleared first, so a file that cannot be opened leaves an empty list.
  out->clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log_msg("Can't open %s to read", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes;
  bool ok = read_whole(fd.get(), &bytes);
  if (!ok) log_msg("Read from %s error", path.c_str());
  *out = file_list_decode(bytes.data(), bytes.size());
  return ok;
}

int file_list_save(const std::string& path, const std::vector<FileListEntry>& list) {
  std::string staged = path + ".tmp";
  StagedFile f;
  if (f.create(staged, path) != 0) {
    log_msg("Can't open %s to write", staged.c_str());
    return -1;
  }
  std::vector<uint8_t> bytes = file_list_encode(list);
  // The staged file is synced before the rename, and every failure returns before renaming, so the
  // old list stays in place.
  if (write_all(f.fd(), bytes.data(), bytes.size()) != 0 || f.sync() != 0) {
    log_msg("Write to %s error", staged.c_str());
    return -1;
  }
  if (f.rename() != 0) {
    log_msg("Can't rename %s to %s: %s", staged.c_str(), path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

FileListStamp file_list_stamp(const std::string& path) {
  FileListStamp s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    log_msg("Can't stat %s: %s", path.c_str(), strerror(errno));
    return s;
  }
  s.ok = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  // Seconds and nanoseconds combine into one count: 5 s and 250 ns give 5000000250.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  return s;
}

bool arc_parse_index_name(std::string_view name, uint32_t* set) {
  // substr(8) is the last four characters, so only exactly eight leading characters remain to
  // check.
  if (name.size() != 12 || name.substr(8) != ".id3") return false;
  uint32_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = name[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Each digit adds 4 bits and eight digits fill 32 bits exactly: "0000001a" gives 0x1a.
    v = (v << 4) | d;
  }
  *set = v;
  return true;
}

uint32_t arc_header_stream_mask(const uint8_t* p, size_t n) {
  ArcFileHeader h;
  if (arc_decode_file_header(p, n, &h) != ArcStatus::kOk) return 0;
  uint32_t mask = 0;
  for (const ArcStreamInfo& s : h.streams) {
    // Stream numbers of 32 or more do not fit the mask and are skipped; a header with video stream
    // 0 and audio stream 5 gives 0x21.
    if (s.number < 32 && (s.type & (ARC_TYPE_VIDEO | ARC_TYPE_AUDIO)) != 0) {
      mask |= 1u << s.number;
    }
  }
  return mask;
}

namespace {

// The header of a data file: at most 0xFFFF + 0xFFFF bytes at its start.
uint32_t data_file_mask(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  uint8_t head[ARC_FILE_HEADER_MIN];
  if (read_at(fd.get(), 0, head, sizeof head) != 0) return 0;
  if (get_u32le(head) != ARC_FILE_MAGIC) return 0;
  size_t len = static_cast<size_t>(get_u16le(head + 4)) + get_u16le(head + 6);
  // A length below the minimum already read cannot hold a valid header.
  if (len < sizeof head) return 0;
  std::vector<uint8_t> h(len);
  if (read_at(fd.get(), 0, h.data(), len) != 0) return 0;
  return arc_header_stream_mask(h.data(), h.size());
}

}  // namespace

bool file_list_examine(const std::string& folder, uint32_t set, FileListEntry* out,
                       uint64_t* id3_size) {
  std::string index = arc_file_name(folder, set, ARC_EXT_INDEX);
  UniqueFd fd(::open(index.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log_msg("Can't open file %s: %s\n", index.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    log_msg("stat of file %s error: %s\n", index.c_str(), strerror(errno));
    return false;
  }
  *id3_size = static_cast<uint64_t>(st.st_size);
  FileListEntry e;
  e.file = set;
  // Whole 24-byte records only: a 60-byte index counts 2, the torn 12 bytes are ignored.
  uint64_t count = *id3_size / ARC_INDEX_RECORD_SIZE;
  e.count = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  // An empty index returns true with start, end and mask left at 0.
  if (e.count > 0) {
    uint8_t rec[ARC_INDEX_RECORD_SIZE];
    if (read_at(fd.get(), 0, rec, sizeof rec) != 0) {
      log_msg("Can't open file %s: %s\n", index.c_str(), strerror(errno));
      return false;
    }
    e.start = get_i32le(rec + 4);
    // Widened before multiplying, so a count near INT32_MAX cannot overflow the offset; a count of
    // 3 reads the record at byte 48.
    int64_t last = static_cast<int64_t>(e.count - 1) * ARC_INDEX_RECORD_SIZE;
    if (read_at(fd.get(), last, rec, sizeof rec) != 0) {
      log_msg("Can't open file %s: %s\n", index.c_str(), strerror(errno));
      return false;
    }
    e.end = get_i32le(rec + 4);
    e.mask = data_file_mask(arc_file_name(folder, set, ARC_EXT_DATA));
  }
  *out = e;
  return true;
}

bool FileListScanner::scan(bool one_file) {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return false;
  bool changed = false;
  while (struct dirent* de = ::readdir(dir)) {
    uint32_t set;
    if (!arc_parse_index_name(de->d_name, &set)) continue;
    std::string index = arc_file_name(folder_, set, ARC_EXT_INDEX);
    struct stat st;
    if (::stat(index.c_str(), &st) != 0) {
      // Gone between the listing and now (diskkeeper at work).
      log_msg("Can't stat %s: %s", index.c_str(), strerror(errno));
      continue;
    }
    auto seen = seen_.find(set);
    // An unchanged index size means the set is only marked as met, without opening its files.
    if (seen != seen_.end() && seen->second.size == static_cast<uint64_t>(st.st_size)) {
      seen->second.seen = true;
      continue;
    }
    FileListEntry e;
    uint64_t size = 0;
    // A failed examination records nothing in the seen table, so the set is retried next walk.
    if (!file_list_examine(folder_, set, &e, &size)) continue;  // tried again next scan
    changed = true;
    seen_[set] = Seen{size, true};
    // The seen entry stays, so an empty index is not reopened until its size changes.
    if (e.count <= 0) {
      list_.erase(set);
      continue;
    }
    list_[set] = e;
    // Only a set actually put into the list ends a quick walk; skipped or emptied sets do not.
    if (one_file) break;
  }
  ::closedir(dir);
  // A stopped walk has not met every set: only a whole walk tells what is gone.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (!one_file && !it->second.seen) {
      list_.erase(it->first);
      it = seen_.erase(it);
      changed = true;
    } else {
      // Flags are reset after every walk so the next walk starts unmarked.
      it->second.seen = false;
      ++it;
    }
  }
  return changed;
}

std::vector<FileListEntry> FileListScanner::scanned() const {
  std::vector<FileListEntry> out;
  out.reserve(list_.size());
  for (const auto& [set, e] : list_) out.push_back(e);
  return out;
}

std::vector<FileListEntry> file_list_time_sort(const std::vector<FileListEntry>& scanned) {
  std::vector<FileListEntry> r;
  if (scanned.empty()) return r;
  // Built at the back, prepending kept cheap by a reversed front part.
  std::vector<FileListEntry> front;  // items before r, newest first
  std::vector<FileListEntry> back{scanned.back()};
  auto first_start = [&] {
    return arc_time64(front.empty() ? back.front().start : front.back().start);
  };
  auto last_end = [&] { return arc_time64(back.back().end); };
  // Walks from the second-newest number down; each set is prepended, appended with its run, or
  // dropped.
  ptrdiff_t i = static_cast<ptrdiff_t>(scanned.size()) - 2;
  while (i >= 0) {
    const FileListEntry& x = scanned[i];
    int64_t xs = arc_time64(x.start), xe = arc_time64(x.end);
    // Comparisons use <=, so a set ending in the very second the list starts is still placed
    // before it.
    if (xs <= first_start() && xe <= first_start()) {
      front.push_back(x);
      --i;
    } else if (xs >= last_end() && xe >= last_end()) {
      // x and the earlier-numbered sets just before it that fit between the
      // list's end and x, in time order.
      std::vector<FileListEntry> run{x};
      ptrdiff_t j = i - 1;
      while (j >= 0 && arc_time64(scanned[j].start) >= last_end() &&
             arc_time64(scanned[j].end) <= arc_time64(run.back().start)) {
        run.push_back(scanned[j]);
        --j;
      }
      // The run was gathered newest first, so it is appended reversed; with 0x00 (700-800), 0x01
      // (900-950), 0xfe (400-450) and 0xff (500-600), 0xfe is prepended, then 0x01 and 0x00 form a
      // run after 0xff, giving fe, ff, 00, 01.
      back.insert(back.end(), run.rbegin(), run.rend());
      i = j;
    } else {
      --i;  // overlaps the list: a stale or duplicate span
    }
  }
  r.assign(front.rbegin(), front.rend());
  r.insert(r.end(), back.begin(), back.end());
  return r;
}

}  // namespace dv
