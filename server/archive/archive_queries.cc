#include "server/archive/archive_queries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/archive/archive_format.h"
#include "lib/platform/fileio.h"
#include "lib/platform/le.h"
#include "lib/platform/log.h"
#include "server/archive/archive_command.h"

namespace dv::server {

namespace {

constexpr size_t kRec = ARC_INDEX_RECORD_SIZE;

int slot_of(uint8_t stream) {
  for (int s = 0; s < ACTIVITY_SLOTS; ++s) {
    if (ARC_LEVEL_STREAMS[s] == stream) return s;
  }
  return -1;
}

int64_t cached_time(const ArchiveReader& r, size_t k) {
  return arc_time64(get_i32le(r.cached_index().data() + k * kRec + 4));
}

// The last cached record whose time is not later than t; -1 when every
// record is later (or there is none).
int64_t last_not_later(const ArchiveReader& r, int64_t t) {
  int64_t lo = 0, hi = static_cast<int64_t>(r.cached_count()) - 1, found = -1;
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (cached_time(r, static_cast<size_t>(mid)) <= t) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

bool visible(const ArchiveReader& r, uint8_t stream) {
  return r.strip[stream] == 0 && r.hidden[stream] == 0;
}

// Adds the levels of the cached file to bucket n when the file overlaps it.
void add_levels(const ArchiveReader& r, int64_t bucket_start, int64_t bucket_end,
                std::vector<uint8_t> (&levels)[ACTIVITY_SLOTS], size_t n) {
  int64_t count = static_cast<int64_t>(r.cached_count());
  if (count == 0) return;
  int64_t first = last_not_later(r, bucket_start);
  if (first < 0) first = 0;
  int64_t last = last_not_later(r, bucket_end);
  if (last < 0) last = count - 1;
  // One record standing for the whole bucket only counts when it lies near
  // the bucket's start: a long quiet stretch says nothing about the bucket.
  if (count > 1 && first == last) {
    int64_t d = cached_time(r, static_cast<size_t>(first)) - bucket_start;
    if (d > 5 || d < -5) return;
  }
  const uint8_t* recs = r.cached_index().data();
  for (int64_t k = first; k <= last; ++k) {
    const uint8_t* rec = recs + k * static_cast<int64_t>(kRec);
    int pairs = rec[1] < ARC_LEVEL_PAIRS ? rec[1] : ARC_LEVEL_PAIRS;
    for (int j = 0; j < pairs; ++j) {
      int s = slot_of(rec[12 + 2 * j]);
      if (s < 0) continue;
      uint8_t lv = rec[13 + 2 * j] & 0x3F;
      if (lv > levels[s][n]) levels[s][n] = lv;
    }
  }
}

struct EventRecord {
  int32_t time = -1;
  int32_t file = -1;
  int32_t index = -1;
  std::vector<uint8_t> streams;  // visible streams with events
};

std::vector<uint8_t> encode_event(const EventRecord& e) {
  std::vector<uint8_t> b(17 + e.streams.size());
  put_u32le(b.data(), EVENT_RECORD_MAGIC);
  put_i32le(b.data() + 4, e.time);
  put_i32le(b.data() + 8, e.file);
  put_i32le(b.data() + 12, e.index);
  b[16] = static_cast<uint8_t>(e.streams.size());
  if (!e.streams.empty()) std::memcpy(b.data() + 17, e.streams.data(), e.streams.size());
  return b;
}

// The event record of position p, read from the group header the index
// record points at. Empty values when the group cannot be found.
EventRecord event_of(ArchiveReader& r, ArcPosition p) {
  EventRecord e;
  if (!r.cache_index(p.file) || p.index < 0 || static_cast<size_t>(p.index) >= r.cached_count()) {
    return e;
  }
  uint32_t offset = get_u32le(r.cached_index().data() + static_cast<size_t>(p.index) * kRec + 8);
  std::string data = arc_file_name(r.folder(), p.file, ARC_EXT_DATA);
  UniqueFd fd(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log_msg("Can't open file=\"%s\"\n", data.c_str());
    return e;
  }
  uint8_t head[ARC_GROUP_HEADER_MAX];
  std::string index = arc_file_name(r.folder(), p.file, ARC_EXT_INDEX);
  // A header cut by the end of the file is as wrong as a foreign word.
  if (read_at(fd.get(), offset, head, ARC_GROUP_HEADER_BASE) != 0 ||
      get_u32le(head) != ARC_GROUP_MAGIC ||
      read_at(fd.get(), static_cast<int64_t>(offset) + ARC_GROUP_HEADER_BASE,
              head + ARC_GROUP_HEADER_BASE, head[12]) != 0) {
    log_msg("Incorrect pos in id3 file %s\n", index.c_str());
    return e;
  }
  e.time = get_i32le(head + 4);
  e.file = static_cast<int32_t>(p.file);
  e.index = p.index;
  for (size_t i = 0; i < head[12]; ++i) {
    uint8_t s = head[ARC_GROUP_HEADER_BASE + i];
    if (visible(r, s)) e.streams.push_back(s);
  }
  return e;
}

bool send_bytes(SocketSender& out, const std::vector<uint8_t>& b) {
  return out.add(b.data(), b.size()) && out.sync() && !out.stopped();
}

bool send_empty_event(SocketSender& out) { return send_bytes(out, encode_event(EventRecord{})); }

int32_t list_count(const ArchiveReader& r, uint32_t file) {
  for (const FileListEntry& e : r.list()) {
    if (e.file == file) return e.count;
  }
  return 0;
}

}  // namespace

const char* activity_extension(int64_t w) {
  if (w < ARC_SUMMARY_PERIOD[0]) return ARC_EXT_INDEX;
  for (int i = ARC_SUMMARY_COUNT - 1; i >= 0; --i) {
    if (w >= ARC_SUMMARY_PERIOD[i]) return ARC_SUMMARY_EXT[i];
  }
  return ARC_EXT_INDEX;
}

namespace {

// The activity map's head and, per visible channel, its stream number; the
// levels follow when buckets is not 0.
bool add_activity_head(const ArchiveReader& r, SocketSender& out, uint16_t buckets) {
  uint8_t head[7];
  std::memcpy(head, "VTCA", 4);
  uint8_t k = 0;
  for (int s = 0; s < ACTIVITY_SLOTS; ++s) k += visible(r, ARC_LEVEL_STREAMS[s]) ? 1 : 0;
  head[4] = k;
  put_u16le(head + 5, buckets);
  return out.add(head, sizeof head);
}

// The answer to an activity query that cannot be answered (a bucket count
// of 0 or not three digits, an unreadable summary index): a map of no
// buckets, its channels without levels. The query still counts as failed.
bool refuse_activity(const ArchiveReader& r, SocketSender& out) {
  bool ok = add_activity_head(r, out, 0);
  for (int s = 0; s < ACTIVITY_SLOTS && ok; ++s) {
    if (visible(r, ARC_LEVEL_STREAMS[s])) ok = out.add(&ARC_LEVEL_STREAMS[s], 1);
  }
  out.sync();
  return false;
}

}  // namespace

bool send_activity(ArchiveReader& r, SocketSender& out, std::string_view arg) {
  if (arg.size() != 43 || arg.find('\0') != std::string_view::npos) {
    return refuse_activity(r, out);
  }
  int64_t from = archive_parse_time(arg.substr(0, 19));
  int64_t to = archive_parse_time(arg.substr(20, 19));
  int64_t buckets = 0;
  for (char c : arg.substr(40, 3)) {
    if (c < '0' || c > '9') break;
    buckets = buckets * 10 + (c - '0');
  }
  if (buckets <= 0) return refuse_activity(r, out);
  // 64 bits throughout: spans of decades times 999 buckets overflow 32.
  const int64_t span = to >= from ? to - from : from - to;
  const char* ext = activity_extension(span / buckets);
  const size_t n_buckets = static_cast<size_t>(buckets);
  std::vector<uint8_t> levels[ACTIVITY_SLOTS];
  for (std::vector<uint8_t>& l : levels) l.assign(n_buckets, 0);

  const std::vector<FileListEntry>& list = r.list();
  if (!r.have_list()) log_msg("Can't get file list\n");
  for (int64_t n = buckets - 1; n >= 0 && r.have_list() && !list.empty() && !out.stopped(); --n) {
    int64_t bs = from + n * span / buckets;
    int64_t be = n == buckets - 1 ? to : from + (n + 1) * span / buckets - 1;
    for (size_t i = list.size(); i-- > 0 && !out.stopped();) {
      int64_t s = arc_time64(list[i].start), e = arc_time64(list[i].end);
      bool part = (s <= bs && bs <= e) || (s <= be && be <= e) || (bs <= s && e <= be);
      if (part) {
        if (!r.cache_file(list[i].file, ext)) return refuse_activity(r, out);
        add_levels(r, bs, be, levels, static_cast<size_t>(n));
      }
      if (i == 0 || arc_time64(list[i - 1].end) < bs) break;
    }
  }

  bool ok = add_activity_head(r, out, static_cast<uint16_t>(buckets));
  for (int s = 0; s < ACTIVITY_SLOTS && ok; ++s) {
    if (!visible(r, ARC_LEVEL_STREAMS[s])) continue;
    ok = out.add(&ARC_LEVEL_STREAMS[s], 1) && out.add(levels[s].data(), n_buckets);
  }
  return ok && out.sync() && !out.stopped();
}

bool send_event_search(ArchiveReader& r, SocketSender& out, int64_t t, EventSearch mode) {
  if (!r.have_list()) {
    log_msg("Can't get file list\n");
    return send_empty_event(out);
  }
  // The list may lag behind the recorder: a time past its end looks at
  // the newest sets first.
  if (r.after_archive(t)) r.look_at_live_edge();
  const std::vector<FileListEntry>& list = r.list();
  if (list.empty()) {
    log_msg("Time is out of archive\n");
    return send_empty_event(out);
  }
  int64_t start = arc_time64(list.front().start), stop = arc_time64(list.back().end);
  int64_t e = t;
  if (mode == EventSearch::kNext && t < start) e = start;
  if (mode == EventSearch::kPrevious && t > stop) e = stop;
  if (e < start || e > stop) {
    log_msg("Time is out of archive\n");
    return send_empty_event(out);
  }
  ArcPosition p;
  r.position_by_time(e, &p);
  if (mode == EventSearch::kCurrent) return send_bytes(out, encode_event(event_of(r, p)));

  const int step = mode == EventSearch::kPrevious ? -1 : 1;
  while (!out.stopped()) {
    ArcPosition q{p.file, p.index + step};
    if (!r.normalise(&q)) break;
    p = q;
    if (!r.cache_index(p.file)) break;
    int64_t count = static_cast<int64_t>(r.cached_count());
    int64_t i = p.index;
    if (step < 0 && i >= count) i = count - 1;  // the index shrank under the list
    for (; i >= 0 && i < count && !out.stopped(); i += step) {
      if (r.cached_index()[static_cast<size_t>(i) * kRec] == 0) continue;
      EventRecord ev = event_of(r, ArcPosition{p.file, static_cast<int32_t>(i)});
      if (!ev.streams.empty()) return send_bytes(out, encode_event(ev));
    }
    p.index = step < 0 ? 0 : list_count(r, p.file) - 1;
  }
  if (out.stopped()) return false;
  return send_empty_event(out);
}

bool send_all_events(ArchiveReader& r, SocketSender& out, int64_t from, int64_t to) {
  uint8_t w[8];
  put_u32le(w, EVENT_BUNDLE_BEGIN);
  std::vector<const FileListEntry*> files;
  for (const FileListEntry& e : r.list()) {
    int64_t s = arc_time64(e.start), en = arc_time64(e.end);
    if ((from <= s && s <= to) || (from <= en && en <= to)) files.push_back(&e);
  }
  put_u32le(w + 4, static_cast<uint32_t>(files.size()));
  bool ok = out.add(w, 8);
  std::vector<uint8_t> chunk(64 * 1024);
  for (const FileListEntry* e : files) {
    if (!ok || out.stopped()) break;
    put_u32le(w, e->file);
    std::string path = arc_file_name(r.folder(), e->file, ARC_EXT_EVENTS);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    uint64_t size = 0;
    if (!fd.valid()) {
      log_msg("Can't open file %s: %s\n", path.c_str(), strerror(errno));
    } else if (::fstat(fd.get(), &st) != 0) {
      log_msg("Can't get stat of file %s: %s\n", path.c_str(), strerror(errno));
    } else if (st.st_size > 0) {
      size = static_cast<uint64_t>(st.st_size) > UINT32_MAX ? UINT32_MAX
                                                            : static_cast<uint64_t>(st.st_size);
    }
    put_u32le(w + 4, static_cast<uint32_t>(size));
    ok = out.add(w, 8);
    // Exactly the announced size goes out, even when the recorder appends
    // meanwhile; a file cut meanwhile is filled up with zeros so the client
    // never loses its place in the bundle.
    uint64_t done = 0;
    while (ok && done < size && !out.stopped()) {
      size_t want = size - done < chunk.size() ? static_cast<size_t>(size - done) : chunk.size();
      ssize_t k = ::pread(fd.get(), chunk.data(), want, static_cast<off_t>(done));
      if (k <= 0) {
        log_msg("Can't read file %s: %s\n", path.c_str(), k < 0 ? strerror(errno) : "cut short");
        std::memset(chunk.data(), 0, want);
        k = static_cast<ssize_t>(want);
      }
      ok = out.add(chunk.data(), static_cast<size_t>(k));
      done += static_cast<uint64_t>(k);
    }
  }
  put_u32le(w, EVENT_BUNDLE_END);
  ok = ok && out.add(w, 4);
  return ok && out.sync() && !out.stopped();
}

}  // namespace dv::server
