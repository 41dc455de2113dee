// The set files of the recorder: opening a set, group headers, frame blocks,
// event entries, index records, summaries, sync, close, roll-back.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/platform/le.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "lib/platform/time_word.h"
#include "recorder/recorder.h"
#include "lib/archive/set_repair.h"

using dv::ArcChunkWord;
using dv::ArcFrame;
using dv::ArcGroupHeader;
using dv::ArcIndexRecord;

namespace {

// The archive folder as the file system sees it (the folder setting is a
// path of the device; a sandbox root may lie in front of it). Log lines
// name the logical paths.
std::string disk(const RecorderState* gv) { return dv::sys_path(gv->folder); }

constexpr size_t kStageSize = 256 * 1024;
constexpr uint32_t kDirectWrite = 16 * 1024;  // payloads from this size skip the stage
constexpr int kMaxIov = 512;

dv::FileEnv& env() { return dv::file_env(); }

int stage_flush(RecorderState* gv) {
  DataOut& d = gv->set.data;
  if (d.staged == 0) return 0;
  int r = dv::write_all(d.fd.get(), d.stage.data(), d.staged);
  if (r == 0) d.staged = 0;
  return r;
}

// Appends header bytes and a payload slice sequence to the data file.
// pieces: (pointer, length) pairs.
int data_append(RecorderState* gv, const struct iovec* pieces, int n) {
  DataOut& d = gv->set.data;
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) bytes += pieces[i].iov_len;
  if (d.staged + bytes <= d.stage.size() && bytes < kDirectWrite) {
    for (int i = 0; i < n; ++i) {
      std::memcpy(d.stage.data() + d.staged, pieces[i].iov_base, pieces[i].iov_len);
      d.staged += pieces[i].iov_len;
    }
    d.size += static_cast<int64_t>(bytes);
    return 0;
  }
  // Large: the staged bytes and the pieces in one gathered write.
  struct iovec iov[kMaxIov + 1];
  int k = 0;
  if (d.staged > 0) iov[k++] = {d.stage.data(), d.staged};
  for (int i = 0; i < n; ++i) {
    if (k == kMaxIov) {
      if (dv::write_all_v(d.fd.get(), iov, k) != 0) return -1;
      k = 0;
    }
    if (pieces[i].iov_len > 0) iov[k++] = pieces[i];
  }
  if (k > 0 && dv::write_all_v(d.fd.get(), iov, k) != 0) return -1;
  d.staged = 0;
  d.size += static_cast<int64_t>(bytes);
  return 0;
}

dv::UniqueFd create_file(const std::string& name) {
  return dv::open_file(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// The temporary name of a data file being put in place: no ".qvs3" in it,
// so nobody counts it as a set.
std::string temp_data_name(const std::string& folder, uint32_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ".%.8x.newset", n);
  return folder + buf;
}

// Lists the folder: the largest set number, and removes stale temporaries.
bool scan_folder(const std::string& folder, bool* any, uint32_t* largest) {
  *any = false;
  *largest = 0;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = readdir(d)) {
    uint32_t n;
    if (dv::arc_parse_data_name(e->d_name, &n)) {
      if (!*any || n > *largest) *largest = n;
      *any = true;
      continue;
    }
    unsigned tmp;
    char tail[8];
    if (std::sscanf(e->d_name, ".%8x.newse%1s", &tmp, tail) == 2 && std::strlen(e->d_name) == 16) {
      env().unlink((folder + e->d_name).c_str());
    }
  }
  closedir(d);
  return true;
}

// true when the set was removed (it held no group): its number is free
// again.
bool repair_newest(RecorderState* gv, uint32_t n) {
  if (gv->clean_closed == static_cast<int64_t>(n)) return false;
  int64_t limit = int64_t{3} * gv->budget;
  if (limit < (int64_t{64} << 20)) limit = int64_t{64} << 20;
  dv::RepairReport rep;
  dv::RepairResult r = dv::arc_repair_set(disk(gv), n, limit, &rep);
  std::string name = dv::arc_file_name(gv->folder, n, dv::ARC_EXT_DATA);
  switch (r) {
    case dv::RepairResult::kClean:
      break;
    case dv::RepairResult::kRepaired:
      dv::log_msg("Set %s repaired: data %lld -> %lld bytes, %u index records kept\n", name.c_str(),
                  static_cast<long long>(rep.data_before), static_cast<long long>(rep.data_after),
                  rep.records);
      break;
    case dv::RepairResult::kRemoved:
      dv::log_msg("Set %s removed: it held no group\n", name.c_str());
      break;
    case dv::RepairResult::kLeft:
      dv::log_msg("Set %s left as it is: %s\n", name.c_str(), rep.why.c_str());
      break;
    case dv::RepairResult::kFailed:
      dv::log_msg("Set %s could not be repaired: %s\n", name.c_str(), rep.why.c_str());
      break;
  }
  return r == dv::RepairResult::kRemoved;
}

// Removes what a failed set opening created (the staged data file goes with
// its StagedFile).
void discard_new_set(RecorderState* gv, uint32_t n) {
  OpenSet& s = gv->set;
  s = OpenSet();  // closes every file
  std::string folder = disk(gv);
  env().unlink(dv::arc_file_name(folder, n, dv::ARC_EXT_INDEX).c_str());
  env().unlink(dv::arc_file_name(folder, n, dv::ARC_EXT_EVENTS).c_str());
  env().unlink(dv::arc_file_name(folder, n, dv::ARC_EXT_MARKER).c_str());
  for (int i = 0; i < dv::ARC_SUMMARY_COUNT; ++i) {
    env().unlink(dv::arc_summary_name(folder, n, dv::ARC_SUMMARY_EXT[i]).c_str());
  }
}

int fail_open(RecorderState* gv, uint32_t n, const std::string& name, int err) {
  dv::log_msg("Unable to open file %s (%s).. exiting!!\n", name.c_str(), std::strerror(err));
  discard_new_set(gv, n);
  return -1;
}

// Cuts a file back to len bytes and goes on writing there. false on failure.
bool truncate_to(const dv::UniqueFd& fd, int64_t len) {
  return env().ftruncate(fd.get(), static_cast<off_t>(len)) == 0 &&
         lseek(fd.get(), static_cast<off_t>(len), SEEK_SET) >= 0;
}

// Writes the open summary periods, as a set is closed, and puts every
// summary on the disc: the records written while the set was open were not
// synced, and once a newer set exists no repair looks at this one again.
void flush_summaries(RecorderState* gv) {
  OpenSet& s = gv->set;
  for (size_t i = 0; i < s.si.size(); ++i) {
    if (!s.sum_fd[i].valid()) continue;
    ArcIndexRecord out;
    if (s.si[i].flush(&out)) {
      uint8_t rec[dv::ARC_INDEX_RECORD_SIZE];
      dv::arc_encode_index_record(out, rec);
      if (dv::write_all(s.sum_fd[i].get(), rec, sizeof rec) != 0) s.summaries_short = true;
    }
    if (env().fdatasync(s.sum_fd[i].get()) != 0) s.summaries_short = true;
  }
}

// fdatasyncs data, events and index (in the order that keeps a record from
// reaching the disc before what it names), each only when it changed since
// its last sync: a commit syncs the group's data and its .evt entry already,
// so between groups mostly the index is left. The staged bytes must be out.
// 0, or -1 after a log line.
int sync_set(RecorderState* gv) {
  OpenSet& s = gv->set;
  if (s.data.size != s.data_synced) {
    if (env().fdatasync(s.data.fd.get()) != 0) {
      dv::log_msg("saveQVS3data %s\n", std::strerror(errno));
      return -1;
    }
    s.data_synced = s.data.size;
  }
  if (s.evt_size != s.evt_synced) {
    if (env().fdatasync(s.evt_fd.get()) != 0) {
      dv::log_msg("Error in save_evts_2_storage");
      return -1;
    }
    s.evt_synced = s.evt_size;
  }
  if (s.index_count != s.index_synced) {
    if (env().fdatasync(s.index_fd.get()) != 0) {
      dv::log_msg("save id3 %s\n", std::strerror(errno));
      return -1;
    }
    s.index_synced = s.index_count;
  }
  return 0;
}

}  // namespace

const uint8_t* rec_payload(RecorderState* gv, const HubMessage& m) {
  if (gv->payload != nullptr) return gv->payload(gv, m);
  if (gv->base == nullptr || m.offset < HUB_ARENA_START || m.size < 0) return nullptr;
  return gv->base + m.offset;
}

int open_si(RecorderState* gv) {
  OpenSet& s = gv->set;
  s.si.clear();
  for (int i = 0; i < dv::ARC_SUMMARY_COUNT; ++i) {
    std::string name = dv::arc_summary_name(gv->folder, s.number, dv::ARC_SUMMARY_EXT[i]);
    s.sum_fd[i] = create_file(dv::sys_path(name));
    if (!s.sum_fd[i].valid()) {
      dv::log_msg("Unable to open file %s (%s).. exiting!!\n", name.c_str(), std::strerror(errno));
      return -1;
    }
    s.si.emplace_back(dv::ARC_SUMMARY_PERIOD[i]);
  }
  return 0;
}

void save_all_si(RecorderState* gv, const ArcIndexRecord& r) {
  OpenSet& s = gv->set;
  for (size_t i = 0; i < s.si.size(); ++i) {
    ArcIndexRecord out;
    if (!s.si[i].feed(r, &out) || !s.sum_fd[i].valid()) continue;
    uint8_t rec[dv::ARC_INDEX_RECORD_SIZE];
    dv::arc_encode_index_record(out, rec);
    // A summary is derived from the index; a failed write is made good by
    // the repair of the set, which the set then needs. Not synced here: what
    // a power cut takes from it before the close, that repair rebuilds too.
    if (dv::write_all(s.sum_fd[i].get(), rec, sizeof rec) != 0) s.summaries_short = true;
  }
}

int openQVS3File(RecorderState* gv) {
  OpenSet& s = gv->set;
  bool any = false;
  uint32_t largest = 0;
  scan_folder(disk(gv), &any, &largest);
  // A set removed for holding no group leaves its number to the new one:
  // the numbers stay without gaps.
  bool removed = any && repair_newest(gv, largest);
  gv->repaired_once = true;
  uint32_t n = !any ? 0 : removed ? largest : largest + 1;
  std::string temp = temp_data_name(disk(gv), n);
  std::string data_name = dv::arc_file_name(gv->folder, n, dv::ARC_EXT_DATA);
  s = OpenSet();
  s.number = n;
  if (any && !removed && largest == UINT32_MAX) {
    // The numbers are used up: a new set would have to take 00000000 and
    // sort before every other set, or overwrite it.
    return fail_open(gv, n, data_name, EOVERFLOW);
  }

  std::string index_name = dv::arc_file_name(gv->folder, n, dv::ARC_EXT_INDEX);
  s.index_fd = create_file(dv::sys_path(index_name));
  if (!s.index_fd.valid()) return fail_open(gv, n, index_name, errno);
  std::string evt_name = dv::arc_file_name(gv->folder, n, dv::ARC_EXT_EVENTS);
  s.evt_fd = create_file(dv::sys_path(evt_name));
  if (!s.evt_fd.valid()) return fail_open(gv, n, evt_name, errno);
  if (gv->write_summaries && open_si(gv) != 0) {
    discard_new_set(gv, n);
    return -1;
  }
  if (gv->write_marker) {
    std::string marker = dv::arc_file_name(gv->folder, n, dv::ARC_EXT_MARKER);
    dv::UniqueFd fd = create_file(dv::sys_path(marker));
    uint8_t zeros[dv::ARC_MARKER_SIZE] = {};
    if (!fd.valid() || dv::write_all(fd.get(), zeros, sizeof zeros) != 0 ||
        env().fdatasync(fd.get()) != 0) {
      dv::log_msg("Unable to open file %s (%s)\n", marker.c_str(), std::strerror(errno));
      // Better no marker than a short one.
      if (fd.valid()) env().unlink(dv::sys_path(marker).c_str());
    }
  }

  // The data file appears under its name only with its whole header, and
  // the set's files count from the flush of the folder on: before it, a
  // power cut may take any of their names away.
  dv::StagedFile data;
  dv::ReplaceOptions mode;
  mode.mode = 0644;
  if (data.create(temp, dv::sys_path(data_name), mode) != 0) {
    return fail_open(gv, n, data_name, errno);
  }
  const uint8_t* digest = gv->base != nullptr ? gv->base + gv->digest_offset : nullptr;
  if (digest == nullptr || gv->digest_length < static_cast<int32_t>(dv::ARC_FILE_HEADER_MIN)) {
    dv::log_msg("Unable to save config! %s\n", std::strerror(EINVAL));
    discard_new_set(gv, n);
    return -1;
  }
  if (dv::write_all(data.fd(), digest, static_cast<size_t>(gv->digest_length)) != 0) {
    dv::log_msg("Unable to save config! %s\n", std::strerror(errno));
    discard_new_set(gv, n);
    return -1;
  }
  if (data.publish() != 0) {
    int err = errno;
    if (data.put_in_place()) env().unlink(dv::sys_path(data_name).c_str());
    return fail_open(gv, n, data_name, err);
  }
  s.data.fd = std::move(data.file());
  s.open = true;
  s.data_name = data_name;
  s.data.size = gv->digest_length;
  s.data_synced = s.data.size;  // the header went in place synced
  s.data.stage.resize(kStageSize);
  s.data.staged = 0;
  s.index_count = 0;
  s.evt_size = 0;
  s.last_group = -1;
  dv::log_msg("Set %s opened\n", data_name.c_str());
  return 0;
}

// "2026-12-13 11:20:01" in local time.
static std::string local_time_text(int64_t t) {
  char text[32] = "?";
  const time_t tt = static_cast<time_t>(t);
  struct tm tm_t;
  if (localtime_r(&tt, &tm_t) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm_t);
  }
  return text;
}

static void log_set_closed(const OpenSet& s, bool clean) {
  const char* how = clean ? "" : " (left for the repair)";
  if (s.first_time < 0) {
    dv::log_msg("Set %s closed%s: %lld bytes, no group\n", s.data_name.c_str(), how,
                static_cast<long long>(s.data.size));
    return;
  }
  dv::log_msg("Set %s closed%s: %lld bytes, %u groups, %s to %s\n", s.data_name.c_str(), how,
              static_cast<long long>(s.data.size), s.index_count,
              local_time_text(s.first_time).c_str(), local_time_text(s.last_time).c_str());
}

void closeQVS3File(RecorderState* gv) {
  OpenSet& s = gv->set;
  if (!s.open) return;
  bool clean = true;
  if (gv->group.open && rec_commit_group(gv) != 0) clean = false;
  if (!s.open) return;  // the commit failed and took the set down
  if (stage_flush(gv) != 0) {
    dv::log_msg("saveQVS3data %s\n", std::strerror(errno));
    clean = false;
  }
  flush_summaries(gv);
  if (s.summaries_short) clean = false;  // the next opening repairs the set
  if (sync_set(gv) != 0) {
    // What the set holds may not survive a power cut: the next opening
    // repairs it, and the run ends as after a failed write.
    clean = false;
    gv->fatal = true;
  }
  if (clean) gv->clean_closed = s.number;
  log_set_closed(s, clean);
  s = OpenSet();  // closes every file
}

void rec_start_group(RecorderState* gv, int32_t time) {
  GroupState& g = gv->group;
  g.time = time;
  std::memset(g.levels, 0, sizeof g.levels);
  std::memset(g.alarms, 0, sizeof g.alarms);
  std::memset(g.written_levels, 0, sizeof g.written_levels);
  g.alarm_count = 0;
  g.first_text = true;
  g.index_pending = true;
  g.open = false;
  g.start = 0;
  g.evt.clear();
  g.evt_texts = 0;
  g.evt_time = 0;
}

int saveQVS3idx(RecorderState* gv) {
  OpenSet& s = gv->set;
  GroupState& g = gv->group;
  ArcGroupHeader h;
  h.time = g.time;
  g.start = s.data.size;
  h.prev_len = s.last_group >= 0 ? static_cast<uint32_t>(g.start - s.last_group) : 0;
  h.count = 0;
  for (int st = 0; st < 256 && h.count < 255; ++st) {
    if (g.alarms[st]) h.streams[h.count++] = static_cast<uint8_t>(st);
  }
  uint8_t buf[dv::ARC_GROUP_HEADER_MAX];
  size_t len = dv::arc_encode_group_header(h, buf);
  g.open = true;  // from here a failure takes the group back out
  g.index_pending = false;
  struct iovec v = {buf, len};
  if (data_append(gv, &v, 1) != 0) {
    dv::log_msg("saveQVS3idx %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

int saveQVS3data(RecorderState* gv, const HubMessage& m, const uint8_t* payload) {
  ArcFrame f;
  f.stream = static_cast<uint8_t>(hub_stream(m.type));
  f.level = m.level & 0x3F;
  f.video = (gv->types[f.stream] & dv::ARC_TYPE_VIDEO) != 0;
  f.time_code = m.time_code;
  f.frame_no = m.frame_no < 0 ? 255u : static_cast<uint32_t>(m.frame_no);
  f.size = m.size > 0 ? static_cast<uint32_t>(m.size) : 0;
  uint32_t chunks = dv::arc_chunk_count(f.size);
  // Headers of all chunks, then one gathered append.
  std::vector<uint8_t> heads(static_cast<size_t>(chunks) * 8);
  std::vector<struct iovec> pieces;
  pieces.reserve(static_cast<size_t>(chunks) * 2);
  for (uint32_t i = 0; i < chunks; ++i) {
    uint32_t off = 0, len = 0;
    size_t hl = dv::arc_chunk_header(f, i, heads.data() + i * 8, &off, &len);
    pieces.push_back({heads.data() + i * 8, hl});
    if (len > 0) pieces.push_back({const_cast<uint8_t*>(payload) + off, len});
  }
  if (data_append(gv, pieces.data(), static_cast<int>(pieces.size())) != 0) {
    dv::log_msg("saveQVS3data %s\n", std::strerror(errno));
    return -1;
  }
  uint8_t lv = m.level & 0x3F;
  if (lv > gv->group.written_levels[f.stream]) gv->group.written_levels[f.stream] = lv;
  return 0;
}

int save_evt_to_storage(RecorderState* gv, const HubMessage& m, const uint8_t* payload) {
  GroupState& g = gv->group;
  if (g.evt_texts >= 255) return 0;  // the entry counts its texts in one byte
  if (g.first_text) {
    g.first_text = false;
    g.evt_time = m.gop_time;
  }
  size_t len = m.size > 0 ? dv::arc_event_text_length(payload, static_cast<size_t>(m.size)) : 0;
  g.evt.push_back(static_cast<uint8_t>(hub_stream(m.type)));
  g.evt.insert(g.evt.end(), payload, payload + len);
  g.evt.push_back(0);
  ++g.evt_texts;
  return 0;
}

int rec_write_notice(RecorderState* gv, const HubMessage& m) {
  int stream = hub_stream(m.type);
  if (!gv->listed[stream]) return 0;  // readers could not walk past it
  const uint8_t* payload = nullptr;
  if (m.size > 0) {
    payload = rec_payload(gv, m);
    if (payload == nullptr) return 0;
  }
  if (!gv->set.open && openQVS3File(gv) != 0) return -1;
  if (gv->group.index_pending && saveQVS3idx(gv) != 0) {
    rec_rollback_group(gv);
    return -1;
  }
  if (saveQVS3data(gv, m, payload) != 0) {
    rec_rollback_group(gv);
    return -1;
  }
  if ((gv->types[stream] & dv::ARC_TYPE_TEXT) && (m.type & SHM_MSG_FLAG_EVENT) && m.size > 0 &&
      save_evt_to_storage(gv, m, payload) != 0) {
    dv::log_msg("Error in save_evts_2_storage");
  }
  return 0;
}

int rec_commit_group(RecorderState* gv) {
  OpenSet& s = gv->set;
  GroupState& g = gv->group;
  if (!g.open || !s.open) return 0;
  if (stage_flush(gv) != 0) {
    dv::log_msg("saveQVS3data %s\n", std::strerror(errno));
    rec_rollback_group(gv);
    return -1;
  }
  // The group reaches the disc before anything that names it: after a power
  // cut the index never points at data that is not there.
  if (env().fdatasync(s.data.fd.get()) != 0) {
    dv::log_msg("saveQVS3data %s\n", std::strerror(errno));
    rec_rollback_group(gv);
    return -1;
  }
  s.data_synced = s.data.size;
  // The .evt entry next, on the disc before its record: an index record
  // without its entry would be worse than an entry whose record a repair
  // removes.
  if (g.evt_texts > 0) {
    uint8_t head[dv::ARC_EVENT_HEAD_SIZE];
    dv::arc_encode_event_head(g.evt_time, s.index_count, static_cast<uint8_t>(g.evt_texts), head);
    struct iovec v[2] = {{head, sizeof head}, {g.evt.data(), g.evt.size()}};
    // A group whose alarm texts have no entry is not whole: a failure
    // takes it back out like any other.
    if (dv::write_all_v(s.evt_fd.get(), v, 2) != 0 || env().fdatasync(s.evt_fd.get()) != 0) {
      dv::log_msg("Error in save_evts_2_storage");
      rec_rollback_group(gv);
      return -1;
    }
    s.evt_size += static_cast<int64_t>(sizeof head + g.evt.size());
    s.evt_synced = s.evt_size;
  }
  ArcIndexRecord r =
      dv::arc_make_index_record(g.time, static_cast<uint32_t>(g.start), g.written_levels, g.alarms);
  uint8_t rec[dv::ARC_INDEX_RECORD_SIZE];
  dv::arc_encode_index_record(r, rec);
  if (dv::write_all(s.index_fd.get(), rec, sizeof rec) != 0) {
    dv::log_msg("save id3 %s\n", std::strerror(errno));
    rec_rollback_group(gv);
    return -1;
  }
  ++s.index_count;
  s.last_group = g.start;
  if (s.first_time < 0) s.first_time = dv::time_from_word(g.time);
  s.last_time = dv::time_from_word(g.time);
  g.open = false;
  save_all_si(gv, r);
  return 0;
}

void rec_rollback_group(RecorderState* gv) {
  OpenSet& s = gv->set;
  GroupState& g = gv->group;
  gv->fatal = true;
  if (!s.open) return;
  bool ok = true;
  if (g.open) {
    s.data.staged = 0;
    if (!truncate_to(s.data.fd, g.start)) ok = false;
    s.data.size = g.start;
  }
  int64_t idx = static_cast<int64_t>(s.index_count) * dv::ARC_INDEX_RECORD_SIZE;
  if (!truncate_to(s.index_fd, idx)) ok = false;
  if (!truncate_to(s.evt_fd, s.evt_size)) ok = false;
  g.open = false;
  g.index_pending = true;
  uint32_t n = s.number;
  // Close without committing anything more.
  flush_summaries(gv);
  if (ok && !s.summaries_short) gv->clean_closed = n;
  s = OpenSet();  // closes every file
}

int rec_sync(RecorderState* gv) {
  OpenSet& s = gv->set;
  if (!s.open) return 0;
  if (stage_flush(gv) != 0) {
    dv::log_msg("saveQVS3data %s\n", std::strerror(errno));
    rec_rollback_group(gv);
    return -1;
  }
  return sync_set(gv);
}
