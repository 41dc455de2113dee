#include "lib/archive/set_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/platform/fileio.h"
#include "lib/platform/le.h"
#include "lib/archive/archive_format.h"

namespace dv {
namespace {

enum class Walk { kNextGroup, kEnd, kTorn, kCorrupt };

// Walks the group whose header is at off, chunk word by chunk word (the
// payloads are skipped, not read). *end: where the group ends (the next
// group header, the end of the file) or, for a torn group, where its last
// whole frame ends.
Walk walk_group(int fd, int64_t size, int64_t off, const uint8_t types[256], const bool listed[256],
                int32_t* time, int64_t* end) {
  uint8_t h[ARC_GROUP_HEADER_MAX];
  if (size - off < static_cast<int64_t>(ARC_GROUP_HEADER_BASE)) return Walk::kCorrupt;
  if (read_at(fd, off, h, ARC_GROUP_HEADER_BASE) != 0) return Walk::kCorrupt;
  if (get_u32le(h) != ARC_GROUP_MAGIC) return Walk::kCorrupt;
  size_t hlen = ARC_GROUP_HEADER_BASE + h[12];
  if (size - off < static_cast<int64_t>(hlen)) return Walk::kCorrupt;
  if (read_at(fd, off + ARC_GROUP_HEADER_BASE, h + ARC_GROUP_HEADER_BASE, h[12]) != 0) {
    return Walk::kCorrupt;
  }
  ArcGroupHeader gh;
  if (arc_decode_group_header(h, hlen, &gh) != ArcStatus::kOk) return Walk::kCorrupt;
  *time = gh.time;
  int64_t pos = off + static_cast<int64_t>(hlen);
  int64_t frame_start = pos;
  int open_stream = -1;
  for (;;) {
    if (pos == size) {
      *end = open_stream < 0 ? pos : frame_start;
      return open_stream < 0 ? Walk::kEnd : Walk::kTorn;
    }
    if (size - pos < 4) {
      *end = frame_start;
      return Walk::kTorn;
    }
    uint8_t w[8];
    if (read_at(fd, pos, w, 4) != 0) return Walk::kCorrupt;
    uint32_t word = get_u32le(w);
    if (word == ARC_GROUP_MAGIC) {
      if (open_stream >= 0) return Walk::kCorrupt;
      *end = pos;
      return Walk::kNextGroup;
    }
    if (word == ARC_FILE_MAGIC) return Walk::kCorrupt;
    ArcChunkWord c = arc_unpack_chunk_word(word);
    if (!listed[c.stream]) return Walk::kCorrupt;
    if (!c.last && c.length != ARC_CHUNK_MAX) return Walk::kCorrupt;
    int64_t head = 4;
    if (c.first) {
      if (open_stream >= 0) return Walk::kCorrupt;
      frame_start = pos;
      open_stream = c.stream;
      if (types[c.stream] & ARC_TYPE_VIDEO) {
        head = 8;
        if (size - pos < 8) {
          *end = frame_start;
          return Walk::kTorn;
        }
        if (read_at(fd, pos + 4, w + 4, 4) != 0) return Walk::kCorrupt;
        ArcTimeWord tw;
        if (arc_unpack_time_word(get_u32le(w + 4), &tw) != ArcStatus::kOk) return Walk::kCorrupt;
      }
    } else if (open_stream != c.stream) {
      return Walk::kCorrupt;
    }
    if (size - pos - head < c.length) {
      *end = frame_start;
      return Walk::kTorn;
    }
    pos += head + c.length;
    if (c.last) {
      open_stream = -1;
      frame_start = pos;
    }
  }
}

// One set being repaired: its open files and what was read from them.
struct SetFiles {
  std::string folder;
  uint32_t number = 0;
  UniqueFd data, index, evt;
  int64_t size = 0;        // of the data file
  int64_t header_len = 0;  // the digest copy at its start
  uint8_t types[256] = {};
  bool listed[256] = {};
  std::vector<uint8_t> idx;  // the index file
  uint32_t count = 0;        // whole records in it
};

// Opens data and index and reads what the walk needs. kClean to go on.
RepairResult open_set(SetFiles* f, RepairReport* rep) {
  std::string data_name = arc_file_name(f->folder, f->number, ARC_EXT_DATA);
  f->data = open_file(data_name, O_RDWR);
  if (!f->data.valid()) {
    rep->why = std::string("data file: ") + std::strerror(errno);
    return RepairResult::kLeft;
  }
  struct stat st;
  if (fstat(f->data.get(), &st) != 0) {
    rep->why = std::strerror(errno);
    return RepairResult::kFailed;
  }
  f->size = st.st_size;
  rep->data_before = rep->data_after = f->size;

  // The header: a digest copy of at most 64 KiB.
  std::vector<uint8_t> head(static_cast<size_t>(f->size < 0x10000 ? f->size : 0x10000));
  if (!head.empty() && read_at(f->data.get(), 0, head.data(), head.size()) != 0) {
    rep->why = std::strerror(errno);
    return RepairResult::kFailed;
  }
  ArcFileHeader fh;
  if (arc_decode_file_header(head.data(), head.size(), &fh) != ArcStatus::kOk) {
    rep->why = "no valid header";
    return RepairResult::kLeft;
  }
  arc_stream_types(fh, f->types);
  for (const ArcStreamInfo& s : fh.streams) f->listed[s.number] = true;
  f->header_len = static_cast<int64_t>(fh.length);

  std::string index_name = arc_file_name(f->folder, f->number, ARC_EXT_INDEX);
  f->index = open_file(index_name, O_RDWR);
  if (!f->index.valid()) {
    rep->why = std::string("index file: ") + std::strerror(errno);
    return RepairResult::kLeft;
  }
  if (!read_whole(f->index.get(), &f->idx)) {
    rep->why = std::strerror(errno);
    return RepairResult::kFailed;
  }
  f->count = static_cast<uint32_t>(f->idx.size() / ARC_INDEX_RECORD_SIZE);
  return RepairResult::kClean;
}

// Walks the data file back from the last index record to the last one that
// names a whole group: *keep records stay, the data ends at *end. kClean to
// go on.
RepairResult find_last_whole_group(const SetFiles& f, int64_t tail_limit, uint32_t* keep,
                                   int64_t* end, RepairReport* rep) {
  *end = f.header_len;
  *keep = f.count;
  while (*keep > 0) {
    ArcIndexRecord r;
    const uint8_t* p = f.idx.data() + (*keep - 1) * ARC_INDEX_RECORD_SIZE;
    if (arc_decode_index_record(p, ARC_INDEX_RECORD_SIZE, &r) == ArcStatus::kOk &&
        static_cast<int64_t>(r.offset) >= f.header_len && static_cast<int64_t>(r.offset) < f.size) {
      int32_t t = 0;
      int64_t gend = 0;
      Walk w = walk_group(f.data.get(), f.size, r.offset, f.types, f.listed, &t, &gend);
      // A torn group at the end of the file is a record ahead of its data
      // (below): what a power cut leaves when the index reached the disc
      // before the group's last bytes.
      if (w != Walk::kCorrupt && w != Walk::kTorn && t == r.time) {
        *end = gend;
        break;
      }
    }
    --*keep;
  }
  // One record a kill can leave half-done. More must all name the tail that
  // is cut, in order: records ahead of their data. Anything else is not a
  // set cut short.
  int64_t prev = *end;
  for (uint32_t k = *keep; f.count - *keep > 1 && k < f.count; ++k) {
    ArcIndexRecord r;
    if (arc_decode_index_record(f.idx.data() + k * ARC_INDEX_RECORD_SIZE, ARC_INDEX_RECORD_SIZE,
                                &r) != ArcStatus::kOk ||
        static_cast<int64_t>(r.offset) < prev) {
      rep->why = "index records do not match the data";
      return RepairResult::kLeft;
    }
    prev = static_cast<int64_t>(r.offset);
  }
  if (f.size - *end > tail_limit) {
    rep->why = "unindexed data too long for a cut-short group";
    return RepairResult::kLeft;
  }
  return RepairResult::kClean;
}

// Cuts the data after the last whole group and the index after its record.
RepairResult trim_data_and_index(SetFiles* f, uint32_t keep, int64_t end, bool* changed,
                                 RepairReport* rep) {
  FileEnv& env = file_env();
  if (f->size > end) {
    if (env.ftruncate(f->data.get(), end) != 0) {
      rep->why = std::strerror(errno);
      return RepairResult::kFailed;
    }
    rep->data_after = end;
    *changed = true;
  }
  size_t idx_keep = static_cast<size_t>(keep) * ARC_INDEX_RECORD_SIZE;
  if (f->idx.size() > idx_keep) {
    if (env.ftruncate(f->index.get(), static_cast<off_t>(idx_keep)) != 0) {
      rep->why = std::strerror(errno);
      return RepairResult::kFailed;
    }
    rep->records_dropped = f->count - keep + (f->idx.size() % ARC_INDEX_RECORD_SIZE ? 1 : 0);
    f->idx.resize(idx_keep);
    *changed = true;
  }
  rep->records = keep;
  return RepairResult::kClean;
}

// Events: whole entries of kept records.
RepairResult trim_events(SetFiles* f, uint32_t keep, bool* changed, RepairReport* rep) {
  std::string evt_name = arc_file_name(f->folder, f->number, ARC_EXT_EVENTS);
  f->evt = open_file(evt_name, O_RDWR | O_CREAT, 0644);
  if (!f->evt.valid()) {
    rep->why = std::string("event file: ") + std::strerror(errno);
    return RepairResult::kFailed;
  }
  std::vector<uint8_t> ev;
  if (!read_whole(f->evt.get(), &ev)) {
    rep->why = std::strerror(errno);
    return RepairResult::kFailed;
  }
  size_t epos = 0;
  while (epos < ev.size()) {
    ArcEventEntry e;
    size_t used = 0;
    if (arc_decode_event_entry(ev.data() + epos, ev.size() - epos, &e, &used) != ArcStatus::kOk) {
      break;
    }
    if (e.record >= keep) break;
    epos += used;
  }
  rep->evt_before = static_cast<int64_t>(ev.size());
  rep->evt_after = static_cast<int64_t>(epos);
  if (epos < ev.size()) {
    if (file_env().ftruncate(f->evt.get(), static_cast<off_t>(epos)) != 0) {
      rep->why = std::strerror(errno);
      return RepairResult::kFailed;
    }
    *changed = true;
  }
  return RepairResult::kClean;
}

// The records a clean close leaves in the summary of the given period,
// from the kept index records.
std::vector<uint8_t> summary_from_index(const SetFiles& f, uint32_t keep, int32_t period) {
  ArcSummary sum(period);
  std::vector<uint8_t> want;
  ArcIndexRecord out;
  uint8_t rec[ARC_INDEX_RECORD_SIZE];
  for (uint32_t k = 0; k < keep; ++k) {
    ArcIndexRecord r;
    if (arc_decode_index_record(f.idx.data() + k * ARC_INDEX_RECORD_SIZE, ARC_INDEX_RECORD_SIZE,
                                &r) != ArcStatus::kOk) {
      continue;
    }
    if (sum.feed(r, &out)) {
      arc_encode_index_record(out, rec);
      want.insert(want.end(), rec, rec + ARC_INDEX_RECORD_SIZE);
    }
  }
  if (sum.flush(&out)) {
    arc_encode_index_record(out, rec);
    want.insert(want.end(), rec, rec + ARC_INDEX_RECORD_SIZE);
  }
  return want;
}

// Summaries: as a clean close leaves them, from the index (only when the set
// has any).
RepairResult rebuild_summaries(const SetFiles& f, uint32_t keep, bool* changed, RepairReport* rep) {
  FileEnv& env = file_env();
  bool any_summary = false;
  std::string si_names[ARC_SUMMARY_COUNT];
  for (int i = 0; i < ARC_SUMMARY_COUNT; ++i) {
    si_names[i] = arc_summary_name(f.folder, f.number, ARC_SUMMARY_EXT[i]);
    if (::access(si_names[i].c_str(), F_OK) == 0) any_summary = true;
  }
  if (!any_summary) return RepairResult::kClean;
  for (int i = 0; i < ARC_SUMMARY_COUNT; ++i) {
    std::vector<uint8_t> want = summary_from_index(f, keep, ARC_SUMMARY_PERIOD[i]);
    UniqueFd s = open_file(si_names[i], O_RDWR | O_CREAT, 0644);
    std::vector<uint8_t> have;
    if (!s.valid() || !read_whole(s.get(), &have)) {
      rep->why = std::string("summary: ") + std::strerror(errno);
      return RepairResult::kFailed;
    }
    if (have == want) continue;
    if (env.ftruncate(s.get(), 0) != 0 ||
        (!want.empty() && write_at(s.get(), 0, want.data(), want.size()) != 0) ||
        env.fdatasync(s.get()) != 0) {
      rep->why = std::string("summary: ") + std::strerror(errno);
      return RepairResult::kFailed;
    }
    rep->summaries_rewritten = true;
    *changed = true;
  }
  return RepairResult::kClean;
}

// 0, or -1 with errno.
int sync_set(const SetFiles& f) {
  FileEnv& env = file_env();
  if (env.fdatasync(f.data.get()) != 0 || env.fdatasync(f.index.get()) != 0 ||
      env.fdatasync(f.evt.get()) != 0) {
    return -1;
  }
  return 0;
}

// Removes every file of a set that holds no group: the data file first (from
// then on it is no set), the folder flushed last.
RepairResult remove_set(SetFiles* f, RepairReport* rep) {
  FileEnv& env = file_env();
  f->data.reset();
  f->index.reset();
  f->evt.reset();
  if (env.unlink(arc_file_name(f->folder, f->number, ARC_EXT_DATA).c_str()) != 0) {
    rep->why = std::string("data file: ") + std::strerror(errno);
    return RepairResult::kFailed;
  }
  const char* exts[] = {ARC_EXT_INDEX, ARC_EXT_EVENTS, ARC_EXT_MARKER};
  for (const char* ext : exts) env.unlink(arc_file_name(f->folder, f->number, ext).c_str());
  for (int i = 0; i < ARC_SUMMARY_COUNT; ++i) {
    env.unlink(arc_summary_name(f->folder, f->number, ARC_SUMMARY_EXT[i]).c_str());
  }
  if (sync_folder(f->folder) != 0) {
    rep->why = std::string("folder: ") + std::strerror(errno);
    return RepairResult::kFailed;
  }
  rep->data_after = 0;
  return RepairResult::kRemoved;
}

}  // namespace

RepairResult arc_repair_set(const std::string& folder, uint32_t set, int64_t tail_limit,
                            RepairReport* rep) {
  *rep = RepairReport{};
  SetFiles f;
  f.folder = folder;
  f.number = set;
  RepairResult r = open_set(&f, rep);
  if (r != RepairResult::kClean) return r;
  uint32_t keep = 0;
  int64_t end = 0;
  r = find_last_whole_group(f, tail_limit, &keep, &end, rep);
  if (r != RepairResult::kClean) return r;
  bool changed = false;
  if ((r = trim_data_and_index(&f, keep, end, &changed, rep)) != RepairResult::kClean ||
      (r = trim_events(&f, keep, &changed, rep)) != RepairResult::kClean ||
      (r = rebuild_summaries(f, keep, &changed, rep)) != RepairResult::kClean) {
    return r;
  }
  if (keep == 0 && end == f.header_len) return remove_set(&f, rep);
  if (sync_set(f) != 0) {
    rep->why = std::strerror(errno);
    return RepairResult::kFailed;
  }
  return changed ? RepairResult::kRepaired : RepairResult::kClean;
}

}  // namespace dv
