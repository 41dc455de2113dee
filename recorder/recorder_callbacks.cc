// The recorder's callbacks for libreccore, its settings and options, and
// the disc safe mode.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/hubclient/digest_reader.h"
#include "lib/platform/exec.h"
#include "lib/platform/fileenv.h"
#include "lib/platform/log.h"
#include "lib/platform/time_word.h"
#include "lib/reccore/reccore.h"
#include "recorder/recorder.h"

namespace {

RecorderState* state(void* user) { return static_cast<RecorderState*>(user); }

// Returns false for a null or empty text, a value out of range (errno) or no digits at all. Base 0
// takes the C prefixes, so "0x10" is 16 and "010" is 8. Trailing characters after the digits are
// accepted.
bool parse_number(const char* s, int64_t* out) {
  if (s == nullptr || *s == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 0);
  if (errno != 0 || end == s) return false;
  *out = v;
  return true;
}

void usage(const char* prog, FILE* out = stderr) {
  std::fprintf(out, "Usage %s [-p dir] [-s size] [-h 0|1]\n", prog);
  std::fprintf(out, "-p [dir] videodata folder\n");
  std::fprintf(out, "-s [size] maximum .qvs3 file size\n");
  std::fprintf(out, "-h [0|1] generate .hdr file (default NOT generate)\n");
  std::fprintf(out, "-m [0|1] notify state manager (default notify)\n");
  std::fprintf(out,
               "-i [0|1] generate {.30m, .1h, .6h, .12h, .24h, .7d} files (default generate)\n");
  std::fprintf(out, "See recorder(8).\n");
}

// One of the options, each of which takes the next argument as its value.
bool known_option(const char* opt) {
  // Exactly two characters: a dash and one of p, s, h, m, i, n. So "--help" and "-pp" are unknown
  // here.
  return opt[0] == '-' && opt[1] != '\0' && opt[2] == '\0' &&
         std::strchr("pshmin", opt[1]) != nullptr;
}

void read_text(ConfigHandle* ini, const char* key, std::string* out) {
  char buf[REC_TEXT + 1];
  // On any failure the text is cleared, so a missing hook key means no hook rather than keeping
  // the value of an earlier read.
  int rc = ConfigGetStr(ini, buf, "saver", key, sizeof buf);
  if (rc != CONFIG_OK) {
    dv::log_msg("saver/%s %s\n", key, ConfigError(rc));
    out->clear();
    return;
  }
  *out = buf;
}

void read_int(ConfigHandle* ini, const char* key, int32_t def, int32_t* out) {
  int32_t v = 0;
  int rc = ConfigGetInt(ini, &v, "saver", key);
  // A missing or unreadable key falls back to def, with the error logged.
  if (rc != CONFIG_OK) {
    dv::log_msg("saver/%s %s\n", key, ConfigError(rc));
    v = def;
  }
  *out = v;
}

bool held_payload_intact(RecorderState* gv, uint64_t stamp) {
  // The test seam wins when set; otherwise the framework's tracker decides by the stamp taken when
  // the notice was held.
  if (gv->held_intact != nullptr) return gv->held_intact(gv, stamp);
  return RecCorePayloadIntact(stamp);
}

// The end of a holding period: the hook, the burst, the next switch time.
int stop_holding(RecorderState* gv, int64_t group_time) {
  rec_start_hook(gv->on_safe_stop, "On safe stop '%s'\n");
  gv->holding = false;  // the burst is written as live groups are
  int r = StoreSafeQueue(gv);
  // Counted from the group time even when the burst failed. With group_time 1000 and
  // safe_start_ival 86400, the next holding period may start once a group is later than 87400.
  gv->next_switch = group_time + gv->safe_start_ival;
  dv::log_msg("Disc safe mode Next Time: %s", rec_utc_text(gv->next_switch).c_str());
  return r;
}

}  // namespace

// 500 gives 500 MiB (524288000 bytes); 1000000 stays 1000000 bytes. 0 stays 0.
int64_t rec_size_setting(int64_t v) { return v <= REC_MIB_LIMIT ? v * (int64_t{1} << 20) : v; }

std::string rec_utc_text(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char buf[64];
  if (gmtime_r(&tt, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm) == 0) {
    // Also used when the time cannot be broken down or the text does not fit the buffer.
    return "?";
  }
  return buf;
}

void rec_run_hook(const std::string& cmd, const char* fmt) {
  if (cmd.empty()) return;
  dv::log_msg(fmt, cmd.c_str());
  dv::run_shell(cmd);
}

namespace {

// Hooks started while recording. A hook may take as long as it likes: the
// message loop goes on, and the hub would drop a recorder that stops reading.
dv::ChildReaper& hook_children() {
  // A function-local static: one reaper serves every hook started during the process.
  static dv::ChildReaper reaper;
  return reaper;
}

}  // namespace

void rec_start_hook(const std::string& cmd, const char* fmt) {
  // Reaps first, so finished hooks are collected even when cmd is empty.
  rec_reap_hooks();
  if (cmd.empty()) return;
  dv::log_msg(fmt, cmd.c_str());
  hook_children().start_shell(cmd);
}

void rec_reap_hooks() {
  if (hook_children().running() > 0) hook_children().reap();
}

void rec_parse_options(RecorderState* gv, int argc, char** argv) {
  const char* prog = argc > 0 && argv[0] != nullptr ? argv[0] : "recorder";
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    // An unknown option, or a known one in the last position, prints the usage and parsing resumes
    // at the very next argument. With "-q 1", both "-q" and "1" print it.
    if (!known_option(opt) || i + 1 >= argc) {
      usage(prog);
      continue;
    }
    const char* val = argv[++i];
    int64_t n = 0;
    switch (opt[1]) {
      case 'p':
        // Refuses an empty folder and one of REC_TEXT or more characters; the folder read from the
        // configuration then stays.
        if (std::strlen(val) + 1 > REC_TEXT || val[0] == '\0') {
          usage(prog);
        } else {
          gv->folder = val;
        }
        break;
      case 's':
        // A value that does not parse leaves the setting as it was. For -h, -m and -i, any nonzero
        // number means 1.
        if (parse_number(val, &n)) gv->max_size = rec_size_setting(n);
        break;
      case 'h':
        if (parse_number(val, &n)) gv->write_marker = n != 0;
        break;
      case 'm':
        if (parse_number(val, &n)) gv->notify = n != 0;
        break;
      case 'i':
        if (parse_number(val, &n)) gv->write_summaries = n != 0;
        break;
      case 'n':
        break;  // accepted, ignored
    }
  }
}

void rec_usage(const char* prog, FILE* out) { usage(prog, out); }

int rec_check_options(int argc, char** argv, std::string* complaint) {
  // Steps in pairs, so every odd position must be an option and the next argument is its value. A
  // trailing "-h" fails with "needs a value".
  for (int i = 1; i < argc; i += 2) {
    if (!known_option(argv[i])) {
      *complaint = std::string("unknown option '") + argv[i] + "'";
      return -1;
    }
    if (i + 1 >= argc) {
      *complaint = std::string("option ") + argv[i] + " needs a value";
      return -1;
    }
  }
  return 0;
}

void OnConfigReload(void* user, ConfigHandle* ini, const char* prefix, const uint8_t* base,
                    int32_t digest_offset, int32_t digest_length, int32_t budget, const uint8_t* on,
                    const uint8_t* fdiv, const uint8_t* rmove, int* notify) {
  RecorderState* gv = state(user);
  if (gv == nullptr || ini == nullptr) return;
  gv->base = base;
  gv->digest_offset = digest_offset;
  gv->digest_length = digest_length;
  gv->budget = budget;
  gv->continuous = false;
  for (int s = 0; s < 16; ++s) {
    gv->on[s] = on[s];
    gv->fdiv[s] = fdiv[s];
    // Holding is possible only if some enabled stream among the first sixteen is not marked in
    // rmove.
    if (on[s] && !rmove[s]) gv->continuous = true;
  }
  // Both tables are rebuilt from the digest at each read. A stream the digest no longer lists
  // drops back to 0. The & 0xFF keeps the number inside the 256-entry tables.
  std::memset(gv->types, 0, sizeof gv->types);
  std::memset(gv->listed, 0, sizeof gv->listed);
  DigestReader r;
  if (base != nullptr && digest_length > 0 &&
      digest_reader_open(&r, base + digest_offset, static_cast<size_t>(digest_length)) == 0) {
    DigestStream ds;
    while (digest_next_stream(&r, &ds) == 1) {
      gv->types[ds.number & 0xFF] = ds.type;
      gv->listed[ds.number & 0xFF] = 1;
    }
  }

  // The prefix is the base; a -p option applied further down replaces it.
  gv->folder = prefix != nullptr ? prefix : "";
  int32_t v = 0;
  int rc = ConfigGetInt(ini, &v, "saver", "maxisize");
  if (rc != CONFIG_OK) dv::log_msg("saver/maxisize %s\n", ConfigError(rc));
  int64_t max_setting = rc == CONFIG_OK ? v : REC_DEFAULT_MAX;
  read_text(ini, "on_exit", &gv->on_exit);
  read_text(ini, "on_error", &gv->on_error);
  // The other safe-mode keys are read only when disc_safe is set; otherwise they keep their
  // earlier values. The switch time counts from the file environment's clock: with now 2000000000
  // and safe_start_ival 600 it is 2000000600.
  read_int(ini, "disc_safe", 0, &v);
  gv->disc_safe = v;
  if (gv->disc_safe) {
    read_int(ini, "safe_start_ival", REC_SAFE_START_IVAL, &gv->safe_start_ival);
    read_int(ini, "safe_stop_ival", REC_SAFE_STOP_IVAL, &gv->safe_stop_ival);
    read_text(ini, "on_safe_start", &gv->on_safe_start);
    read_text(ini, "on_safe_stop", &gv->on_safe_stop);
    gv->next_switch = dv::file_env().now() + gv->safe_start_ival;
    dv::log_msg("Disc Safe Mode - enable, safe_start_ival=%d, safe_stop_ival=%d",
                gv->safe_start_ival, gv->safe_stop_ival);
    if (gv->continuous) {
      dv::log_msg("Disc safe mode Next Time: %s", rec_utc_text(gv->next_switch).c_str());
    }
  }

  // Each read starts the option settings from their defaults, so the command line is applied
  // afresh over this configuration.
  gv->write_marker = 0;
  gv->notify = 1;
  gv->write_summaries = 1;
  gv->max_size = rec_size_setting(max_setting);  // -s may replace it
  rec_parse_options(gv, gv->argc, gv->argv);
  dv::log_msg("Maximum capture size = %lld\n", static_cast<long long>(gv->max_size));
  // Guarantees the trailing "/" that set file names are joined onto.
  if (gv->folder.empty() || gv->folder.back() != '/') gv->folder += '/';
  if (notify != nullptr) *notify = gv->notify;
}

void FileCloseCheck(void* user) {
  RecorderState* gv = state(user);
  // The limit is the smaller of max_size and 2^31. A set is closed only once it has already grown
  // past it, so no group is split. With -s 1000000, a set is closed after the group that takes it
  // past 1000000 bytes.
  int64_t limit = gv->max_size < REC_HARD_MAX ? gv->max_size : REC_HARD_MAX;
  if (gv->set.open && gv->set.data.size > limit) closeQVS3File(gv);
}

// True while the clock is past what a time word holds (said once): no group
// may be written then, every time in it would be wrong.
bool past_last_word(RecorderState* gv) {
  return dv::note_past_last_word(dv::file_env().now(), &gv->past_last_word, "not recording");
}

int BeforeSaveGOPData(void* user, HubMessage* queue) {
  RecorderState* gv = state(user);
  rec_reap_hooks();
  // 1 tells the framework to end the run. It is returned on every group after a failed write or
  // sync.
  if (gv->fatal) return 1;
  if (past_last_word(gv)) return 0;
  // The word as it came (the group's time in the files); compared as the
  // 64-bit time it stands for, so that holding still starts after 2038.
  const int32_t word = queue != nullptr ? queue[0].gop_time : 0;
  const int64_t t = dv::time_from_word(word);
  // Live writing: no safe mode, or not holding and the switch time not yet passed. With
  // next_switch t0+600, a group at t0+599 is written live.
  if (!gv->disc_safe || (!gv->holding && gv->next_switch >= t)) {
    rec_start_group(gv, word);
    return 0;
  }
  // Holding begins only for continuous recording, once a group is past the switch time. A group at
  // t0+601 then holds until a group is later than t0+641 (safe_stop_ival 40).
  if (!gv->holding && gv->continuous && gv->next_switch < t) {
    gv->holding = true;
    gv->next_switch = t + gv->safe_stop_ival;
    rec_start_hook(gv->on_safe_start, "On safe start '%s'\n");
  }
  // Holding also ends early when the held payload bytes exceed the framework's budget.
  if (gv->holding && (gv->next_switch < t || gv->held_bytes > gv->budget)) {
    if (stop_holding(gv, t) != 0) return 1;
  }
  // After a burst, the group that ended holding is written live, so groups reach the set in time
  // order.
  if (gv->holding) {
    gv->mark_group = true;
  } else {
    rec_start_group(gv, word);
  }
  return 0;
}

void CalcActivAndEvents(void* user, HubMessage* m, int record, int schedule, int) {
  RecorderState* gv = state(user);
  // While holding, levels and alarms are taken at the burst instead, by StoreSafeQueue.
  if ((!record && !schedule) || gv->holding || gv->past_last_word) return;
  int s = hub_stream(m->type);
  // Only the low six bits count as a level; the group keeps the maximum per stream.
  uint8_t lv = m->level & 0x3F;
  if (lv > gv->group.levels[s]) gv->group.levels[s] = lv;
  if ((gv->types[s] & T_TEXT) && (m->type & SHM_MSG_FLAG_EVENT) && m->size > 0) {
    gv->group.alarms[s] = 1;
    ++gv->group.alarm_count;
  }
}

int SaveBlock(void* user, HubMessage* m, int record, int schedule, int) {
  RecorderState* gv = state(user);
  if (gv->fatal) return 1;
  if ((!record && !schedule) || gv->past_last_word) return 0;
  // Live notices go straight to the set; any write failure becomes 1.
  if (!gv->holding) return rec_write_notice(gv, *m) == 0 ? 0 : 1;
  HeldNotice h;
  h.m = *m;
  h.stamp = RecCoreNoticeStamp(m);
  // Only the first held notice of each group keeps the GOP flag. StoreSafeQueue splits the queue
  // into groups by that flag alone.
  if (gv->mark_group) {
    h.m.type |= SHM_MSG_FLAG_GOP;
    gv->mark_group = false;
  } else {
    h.m.type &= ~SHM_MSG_FLAG_GOP;
  }
  // Grows in fixed steps of REC_HELD_STEP notices instead of letting the vector choose.
  if (gv->held.size() == gv->held.capacity()) gv->held.reserve(gv->held.size() + REC_HELD_STEP);
  gv->held.push_back(h);
  if (m->size > 0) gv->held_bytes += m->size;
  return 0;
}

void AfterSaveGOPData(void* user) {
  RecorderState* gv = state(user);
  // Only a group whose header was written is committed. A failed commit is reported through fatal
  // at the next BeforeSaveGOPData or SaveBlock.
  if (gv->group.open && rec_commit_group(gv) != 0) gv->fatal = true;
}

void SyncFiles(void* user) {
  RecorderState* gv = state(user);
  if (gv->group.open) return;  // only between groups
  // A sync that fails leaves the disc's copy of the set uncertain: the run
  // ends as after a failed write.
  if (rec_sync(gv) != 0) gv->fatal = true;
}

void SaveAllData(void* user) {
  RecorderState* gv = state(user);
  if (!gv->holding) return;
  // At the end of the run there is no group time, so the next period counts from the clock.
  if (stop_holding(gv, dv::file_env().now()) != 0) gv->fatal = true;
}

void CloseFiles(void* user) { closeQVS3File(state(user)); }

int StoreSafeQueue(RecorderState* gv) {
  if (gv->held.empty()) return 0;
  size_t n = gv->held.size();
  const int64_t first_time = dv::time_from_word(gv->held.front().m.gop_time);
  const int64_t last_time = dv::time_from_word(gv->held.back().m.gop_time);
  int64_t bytes = gv->held_bytes;
  int dropped = 0;
  int result = 0;
  size_t i = 0;
  while (i < n && result == 0) {
    // The first notice always starts a group; the group runs up to the next GOP-flagged notice.
    size_t end = i + 1;
    while (end < n && !(gv->held[end].m.type & SHM_MSG_FLAG_GOP)) ++end;
    // Checked per held group, so a burst rolls over to a new set exactly where live writing would.
    FileCloseCheck(gv);
    rec_start_group(gv, gv->held[i].m.gop_time);
    // Which payloads are still there, with the video frames that depend on
    // a lost one.
    std::vector<uint8_t> lost(end - i, 0);
    for (size_t k = i; k < end; ++k) {
      const HubMessage& m = gv->held[k].m;
      // A notice without payload is never lost.
      if (lost[k - i] || m.size <= 0 || held_payload_intact(gv, gv->held[k].stamp)) continue;
      lost[k - i] = 1;
      if (!(m.stream_type & T_VIDEO)) continue;
      for (size_t j = k + 1; j < end; ++j) {
        const HubMessage& q = gv->held[j].m;
        if (hub_stream(q.type) != hub_stream(m.type)) continue;
        // Later frames of the same video stream depend on the lost one up to a frame number 0 or a
        // key frame. In the test, held stamps 0 (key frame, lost), 1 (audio, lost), 2 (a dependent
        // frame of stream 0) and 3 (stream 1) leave only stream 1 written.
        if (q.frame_no == 0 || (q.type & SHM_MSG_FLAG_KEY)) break;
        lost[j - i] = 1;
      }
    }
    for (size_t k = i; k < end; ++k) {
      if (lost[k - i]) {
        ++dropped;
        continue;
      }
      HubMessage m = gv->held[k].m;
      m.type &= ~SHM_MSG_FLAG_GOP;
      // Levels and alarms come only from the notices that will be written. The GOP flag is cleared
      // on the copy, and holding is already false here.
      CalcActivAndEvents(gv, &m, 1, 1, 0);
    }
    for (size_t k = i; k < end && result == 0; ++k) {
      if (lost[k - i]) continue;
      // Checked again right before the write: the writer goes on meanwhile.
      if (gv->held[k].m.size > 0 && !held_payload_intact(gv, gv->held[k].stamp)) {
        ++dropped;
        continue;
      }
      if (rec_write_notice(gv, gv->held[k].m) != 0) result = -1;
    }
    // A group whose every notice was dropped has no header and is not committed.
    if (result == 0 && gv->group.open && rec_commit_group(gv) != 0) result = -1;
    i = end;
  }
  // One sync for the whole burst, after its last commit.
  if (result == 0) result = rec_sync(gv);
  if (dropped > 0) dv::log_msg("Frames overwritten in shared memory: %d dropped\n", dropped);
  dv::log_msg("Disc safe mode: Begin Time: %s, End Time: %s, Data Size = %lld bytes (%d sec)",
              rec_utc_text(first_time).c_str(), rec_utc_text(last_time).c_str(),
              static_cast<long long>(bytes), static_cast<int>(last_time - first_time));
  // The queue is emptied even after a failure; what was not written is gone.
  gv->held.clear();
  gv->held_bytes = 0;
  return result;
}
