/*
 * Finds the recording sets in an archive folder and reads their parts. scan_folder takes each
 * exact data file name, reads its header and index records, and sorts the sets by first indexed
 * time. Problems with one set never stop the scan: they are joined into that set's damage text,
 * readable stays false when the header fails, and the index is cut at the first bad or
 * out-of-order record. read_events decodes a set's event file entry by entry. GroupReader::read
 * uses one index record to cut a group out of the data file and reassemble its chunks into whole
 * frames, reusing its buffer between calls.
 */
#include "tools/dvexport/archive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/platform/fileio.h"
#include "lib/platform/time_word.h"

namespace dvexport {
namespace {

// A data file header is at most a 64 KiB trailer offset plus a 64 KiB
// trailer.
constexpr size_t kHeaderMax = 0x20000;
// Larger than any group a recorder writes (a GOP of full-size pictures of
// four cameras and the audio); a bigger span is damage, not a group.
constexpr uint64_t kGroupMax = 256ull << 20;

// Eight lowercase hex digits: for example, 10 gives "0000000a".
std::string set_text(uint32_t number) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", number);
  return b;
}

void add_damage(ArchiveSet* s, const std::string& why) {
  s->damage += (s->damage.empty() ? "" : "; ") + why;
}

// missing separates ENOENT from other failures: read_events treats an absent file as normal, while
// read_index reports it as damage.
bool read_file(const std::string& path, std::vector<uint8_t>* out, bool* missing) {
  *missing = false;
  dv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *missing = errno == ENOENT;
    return false;
  }
  return dv::read_whole(fd.get(), out);
}

void read_header(ArchiveSet* s) {
  dv::UniqueFd fd(::open(s->data_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    s->damage = std::string("data file cannot be read: ") + std::strerror(errno);
    return;
  }
  s->data_size = static_cast<uint64_t>(st.st_size);
  // Reads only the first kHeaderMax bytes, or the whole file when it is shorter; an empty file
  // hands the decoder an empty buffer.
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(s->data_size, kHeaderMax)));
  if (!head.empty() && dv::read_at(fd.get(), 0, head.data(), head.size()) != 0) {
    s->damage = std::string("data file cannot be read: ") + std::strerror(errno);
    return;
  }
  dv::ArcStatus rc = dv::arc_decode_file_header(head.data(), head.size(), &s->header);
  if (rc != dv::ArcStatus::kOk) {
    s->damage = std::string("data file header: ") + dv::arc_status_text(rc);
    return;
  }
  s->readable = true;
}

void read_index(const std::string& folder, ArchiveSet* s) {
  std::vector<uint8_t> raw;
  bool missing = false;
  const std::string path = dv::arc_file_name(folder, s->number, dv::ARC_EXT_INDEX);
  if (!read_file(path, &raw, &missing)) {
    add_damage(s, missing ? "index file missing" : "index file cannot be read");
    return;
  }
  // A trailing partial record shorter than ARC_INDEX_RECORD_SIZE is ignored.
  for (size_t at = 0; at + dv::ARC_INDEX_RECORD_SIZE <= raw.size();
       at += dv::ARC_INDEX_RECORD_SIZE) {
    dv::ArcIndexRecord r;
    dv::ArcStatus rc = dv::arc_decode_index_record(raw.data() + at, raw.size() - at, &r);
    std::string why;
    if (rc != dv::ArcStatus::kOk) {
      why = dv::arc_status_text(rc);
    } else if (!s->index.empty() &&
               (r.offset <= s->index.back().offset ||
                dv::time_from_word(r.time) < dv::time_from_word(s->index.back().time))) {
      why = "out of order";
    }
    if (!why.empty()) {
      add_damage(s, "index record " + std::to_string(at / dv::ARC_INDEX_RECORD_SIZE) + ": " + why +
                        "; the records after it are not used");
      // The records accepted before the bad one stay in s->index.
      return;
    }
    s->index.push_back(r);
  }
  // The recorder writes a group's data before its index record: the size
  // taken after the index covers every group the index names, also in a set
  // that is still being written.
  struct stat st {};
  // If stat fails, the size taken by read_header stays.
  if (::stat(s->data_path.c_str(), &st) == 0) s->data_size = static_cast<uint64_t>(st.st_size);
}

}  // namespace

// Returns 0 for an empty index; last_time does the same.
int64_t ArchiveSet::first_time() const {
  return index.empty() ? 0 : dv::time_from_word(index.front().time);
}
int64_t ArchiveSet::last_time() const {
  return index.empty() ? 0 : dv::time_from_word(index.back().time);
}

// Returns the first stream with that number, or null when there is none.
const dv::ArcStreamInfo* ArchiveSet::stream(int stream_number) const {
  for (const dv::ArcStreamInfo& s : header.streams)
    if (s.number == stream_number) return &s;
  return nullptr;
}

bool ArchiveSet::is_video(int stream_number) const {
  const dv::ArcStreamInfo* s = stream(stream_number);
  // Always false when the header could not be decoded.
  return readable && s != nullptr && (s->type & dv::ARC_TYPE_VIDEO) != 0;
}

// Returns false only when the folder cannot be opened; damaged sets are still returned.
bool scan_folder(const std::string& folder, std::vector<ArchiveSet>* sets, std::string* error) {
  sets->clear();
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  std::vector<uint32_t> numbers;
  while (struct dirent* e = ::readdir(d)) {
    uint32_t n = 0;
    // Only the exact data file name: "0000000a.qvs3.part" is not a set.
    if (dv::arc_parse_data_name(e->d_name, &n) &&
        dv::arc_file_name("", n, dv::ARC_EXT_DATA) == e->d_name)
      numbers.push_back(n);
  }
  ::closedir(d);
  for (uint32_t n : numbers) {
    ArchiveSet s;
    s.number = n;
    s.data_path = dv::arc_file_name(folder, n, dv::ARC_EXT_DATA);
    // Order matters: read_header assigns s->damage outright, while read_index appends to it, so
    // swapping the two calls would erase the index's damage.
    read_header(&s);
    read_index(folder, &s);
    sets->push_back(std::move(s));
  }
  // Sets with an index come first, ordered by first time; ties, and sets without an index, are
  // ordered by set number.
  std::sort(sets->begin(), sets->end(), [](const ArchiveSet& a, const ArchiveSet& b) {
    if (a.index.empty() != b.index.empty()) return b.index.empty();
    if (!a.index.empty() && a.first_time() != b.first_time())
      return a.first_time() < b.first_time();
    return a.number < b.number;
  });
  return true;
}

std::vector<dv::ArcEventEntry> read_events(const std::string& folder, const ArchiveSet& set,
                                           std::string* damage) {
  std::vector<dv::ArcEventEntry> out;
  std::vector<uint8_t> raw;
  bool missing = false;
  if (!read_file(dv::arc_file_name(folder, set.number, dv::ARC_EXT_EVENTS), &raw, &missing)) {
    if (!missing) *damage = "event file cannot be read";
    return out;
  }
  size_t at = 0;
  while (at < raw.size()) {
    dv::ArcEventEntry e;
    size_t used = 0;
    dv::ArcStatus rc = dv::arc_decode_event_entry(raw.data() + at, raw.size() - at, &e, &used);
    // used == 0 is treated as damage, which keeps the loop from repeating at the same byte. The
    // entries decoded before the bad one are returned.
    if (rc != dv::ArcStatus::kOk || used == 0) {
      *damage = "event entry at byte " + std::to_string(at) + ": " + dv::arc_status_text(rc);
      break;
    }
    out.push_back(std::move(e));
    at += used;
  }
  return out;
}

// The group spans from its index offset to the next record's offset when that offset lies after it
// and inside the data, otherwise to the end of the data. For example, offsets 4096 and 10240 in a
// 20000-byte file make group 0 bytes 4096..10240 (6144 bytes), and the last group runs to byte
// 20000.
bool GroupReader::read(const ArchiveSet& set, size_t k, Group* out, std::string* damage) {
  out->frames.clear();
  out->bytes.clear();
  const dv::ArcIndexRecord& r = set.index[k];
  out->time = dv::time_from_word(r.time);
  auto fail = [&](const std::string& why) {
    *damage = "set " + set_text(set.number) + ", group " + std::to_string(k) + ": " + why;
    return false;
  };
  const uint64_t begin = r.offset;
  // An offset below the header's length would point into the file header itself.
  if (begin < set.header.length || begin >= set.data_size)
    return fail("its index record points at byte " + std::to_string(begin) +
                ", outside the data file's groups (" + std::to_string(set.data_size) + " bytes)");
  uint64_t end = set.data_size;
  if (k + 1 < set.index.size() && set.index[k + 1].offset > begin &&
      set.index[k + 1].offset <= set.data_size)
    end = set.index[k + 1].offset;
  // kGroupMax caps the buffer allocation when offsets are damaged.
  if (end - begin > kGroupMax)
    return fail("larger than any group (" + std::to_string(end - begin) + " bytes)");
  buf_.resize(static_cast<size_t>(end - begin));
  {
    // The descriptor is closed at the end of this block, before the walk begins.
    dv::UniqueFd fd(::open(set.data_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() ||
        dv::read_at(fd.get(), static_cast<int64_t>(begin), buf_.data(), buf_.size()) != 0)
      return fail(std::string("cannot be read: ") + std::strerror(errno));
  }
  dv::ArcDataWalker walk(buf_.data(), buf_.size());
  walk.use_header(set.header);
  dv::ArcUnit u;
  dv::ArcStatus rc = walk.next(&u);
  // The span must begin with a group header whose time equals the index record's time.
  if (rc != dv::ArcStatus::kOk || u.kind != dv::ArcUnit::kGroupHeader)
    return fail("no group header where its index record points");
  if (u.group.time != r.time) return fail("the group header's time differs from the index");
  GroupFrame* open = nullptr;
  while (!walk.at_end()) {
    const size_t at = walk.pos();
    rc = walk.next(&u);
    if (rc == dv::ArcStatus::kOk && u.kind == dv::ArcUnit::kGroupHeader) {
      // The next group (not indexed yet, or the index skipped it): this one ends here.
      if (open != nullptr) return fail("a frame is cut by the next group");
      // Returns success with the frames collected so far.
      return true;
    }
    if (rc != dv::ArcStatus::kOk)
      return fail(std::string(rc == dv::ArcStatus::kTruncated ? "the data ends" : "damaged") +
                  " inside the group, at byte " + std::to_string(begin + at));
    if (u.kind != dv::ArcUnit::kChunk) return fail("a file header inside the data");
    // A chunk marked first opens a new frame; its offset is where that frame's payload begins in
    // out->bytes.
    if (u.chunk.first) {
      GroupFrame f;
      f.stream = u.chunk.stream;
      f.has_time = u.has_time;
      f.time_code = u.time.time_code;
      f.frame_no = u.time.frame_no;
      f.offset = out->bytes.size();
      out->frames.push_back(f);
      open = &out->frames.back();
    }
    // Only payload bytes are copied, so each frame's data is contiguous in out->bytes.
    out->bytes.insert(out->bytes.end(), buf_.begin() + static_cast<ptrdiff_t>(u.payload),
                      buf_.begin() + static_cast<ptrdiff_t>(u.payload + u.chunk.length));
    open->size += u.chunk.length;
    if (u.chunk.last) open = nullptr;
  }
  // The span ended while a frame was still waiting for its last chunk.
  if (open != nullptr) return fail("the data ends inside a frame");
  return true;
}

}  // namespace dvexport
