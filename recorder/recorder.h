// recorder: the program that writes the archive. Its main hands the
// callbacks below to DoRecCore (libreccore), which decides what is recorded
// and when; the callbacks turn each recorded group into the files of a set
// (archive_format.h): data (.qvs3), index (.id3), events (.evt), the six
// summaries and the optional marker.
//
// Write order of a group, chosen so that a set killed at any moment, or cut
// off by a power failure, is still readable up to its last complete group:
// the group header and the frame blocks go to the data file first; only when
// the whole group is in the data file (AfterSaveGOPData) and has reached the
// disc (fdatasync, with its .evt entry) is its index record written, then
// the summary records. An index record therefore never names a group that
// is not all there, not even after a power cut; what is left after the last
// index record is cut off by the next recorder before it opens a new set
// (set_repair.h). A new set's files count only once its folder is flushed.
// A write that fails takes the whole group back out of the set (files
// truncated to where the group began) and ends the run, as does a failed
// sync; after a successful sync point (rec_sync) every committed group
// survives a power cut.
//
// Disc safe mode: while "holding", recorded notices are only kept (28-byte
// copies with their arena stamps); at the end of the holding period they
// are written in one burst, group by group, exactly as live writing would
// have written them. A held payload that the hub's writer may have reached
// in the meantime is dropped, never written.
//
// Single-threaded; hooks run synchronously through the shell.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/hubclient/hub_protocol.h"
#include "lib/inistore/ini_store.h"
#include "lib/archive/archive_format.h"
#include "lib/platform/fileio.h"

constexpr int REC_TEXT = 255;                       // settings texts, without the NUL
constexpr int64_t REC_DEFAULT_MAX = 600000000;      // bytes
constexpr int64_t REC_MIB_LIMIT = 999999;           // sizes up to this are MiB
constexpr int64_t REC_HARD_MAX = int64_t{1} << 31;  // index offsets stay 32-bit
constexpr int32_t REC_SAFE_START_IVAL = 86400;
constexpr int32_t REC_SAFE_STOP_IVAL = 40;
constexpr int REC_HELD_STEP = 2048;

// A notice kept while holding.
struct HeldNotice {
  HubMessage m;
  uint64_t stamp;
};

// The data file: bytes are staged in memory and go to the file in large
// writes; large payloads are written straight from the segment.
struct DataOut {
  dv::UniqueFd fd;
  int64_t size = 0;  // bytes of the file including what is staged
  std::vector<uint8_t> stage;
  size_t staged = 0;
};

// The open set.
struct OpenSet {
  bool open = false;
  uint32_t number = 0;
  std::string data_name;
  DataOut data;
  dv::UniqueFd index_fd;
  dv::UniqueFd evt_fd;
  dv::UniqueFd sum_fd[dv::ARC_SUMMARY_COUNT];
  std::vector<dv::ArcSummary> si;
  uint32_t index_count = 0;  // index records written
  int64_t evt_size = 0;      // bytes of the event file
  // What each file held at its last fdatasync: a file that has not changed
  // since is not synced again.
  int64_t data_synced = 0;
  int64_t evt_synced = 0;
  uint32_t index_synced = 0;
  int64_t last_group = -1;       // offset of the previous group header in the data file
  bool summaries_short = false;  // a summary record failed: the set needs a repair
  int64_t first_time = -1;       // times of its first and last group (for the log)
  int64_t last_time = -1;
};

// The group being written.
struct GroupState {
  int32_t time = 0;
  uint8_t levels[256] = {};  // level maxima of the first pass
  uint8_t alarms[256] = {};  // streams with an alarm text
  int alarm_count = 0;
  bool first_text = true;
  bool index_pending = true;         // group header not written yet
  bool open = false;                 // header written, not committed yet
  int64_t start = 0;                 // offset of its group header
  uint8_t written_levels[256] = {};  // level maxima of the frames written
  std::vector<uint8_t> evt;          // its .evt entry (texts), written at commit
  int evt_texts = 0;
  int32_t evt_time = 0;
};

struct RecorderState {
  // Set, group.
  OpenSet set;
  GroupState group;
  bool fatal = false;         // a write failed after the callback could say so
  int64_t clean_closed = -1;  // number of the last set this process closed cleanly
  bool repaired_once = false;
  // The clock is past the last second a time word holds: groups are not
  // written (their times would read as 1970 or stand still).
  bool past_last_word = false;

  // From the framework.
  const uint8_t* base = nullptr;
  int32_t digest_offset = 0;
  int32_t digest_length = 0;
  int32_t budget = 0;
  uint8_t on[16] = {};
  uint8_t fdiv[16] = {};
  uint8_t types[256] = {};   // stream type bits from the digest
  uint8_t listed[256] = {};  // streams the digest lists

  // Settings.
  std::string folder;  // ends in "/"
  int64_t max_size = REC_DEFAULT_MAX;
  std::string on_exit, on_error, on_safe_start, on_safe_stop;
  int write_marker = 0;     // -h
  int write_summaries = 1;  // -i
  int notify = 1;           // -m
  int disc_safe = 0;
  int32_t safe_start_ival = REC_SAFE_START_IVAL;
  int32_t safe_stop_ival = REC_SAFE_STOP_IVAL;

  // Disc safe mode.
  bool continuous = false;  // some stream 0..15 is ON without rmove
  bool holding = false;
  int64_t next_switch = 0;
  std::vector<HeldNotice> held;
  int64_t held_bytes = 0;
  bool mark_group = false;  // the next held notice starts a group

  int argc = 0;
  char** argv = nullptr;

  // Test seams for the hub's segment (file faults and the clock go through
  // dv::file_env()): the payload of a notice (default: the segment) and
  // whether a held payload is still intact (default: the framework's
  // tracker).
  const uint8_t* (*payload)(RecorderState* gv, const HubMessage& m) = nullptr;
  bool (*held_intact)(RecorderState* gv, uint64_t stamp) = nullptr;
};

// ---------------------------------------------------------------------------
// Callbacks (slots of SaverCallbacks); user is the RecorderState.
void OnConfigReload(void* user, ConfigHandle* ini, const char* prefix, const uint8_t* base,
                    int32_t digest_offset, int32_t digest_length, int32_t budget, const uint8_t* on,
                    const uint8_t* fdiv, const uint8_t* rmove, int* notify);
void FileCloseCheck(void* user);
int BeforeSaveGOPData(void* user, HubMessage* queue);
void CalcActivAndEvents(void* user, HubMessage* notice, int record, int schedule, int clip);
int SaveBlock(void* user, HubMessage* notice, int record, int schedule, int clip);
void AfterSaveGOPData(void* user);
void SyncFiles(void* user);
void SaveAllData(void* user);
void CloseFiles(void* user);

// ---------------------------------------------------------------------------
// Options and settings.

// Parses the command line over the settings (-p -s -h -m -i -n); anything
// else prints the usage to standard error and parsing goes on.
void rec_parse_options(RecorderState* gv, int argc, char** argv);
// The usage text, on out.
void rec_usage(const char* prog, FILE* out);
// Checks the command line before anything starts: 0, or -1 with what is
// wrong (an unknown option, or an option without its value).
int rec_check_options(int argc, char** argv, std::string* complaint);
// maxisize / -s: values up to 999999 are MiB, larger ones bytes.
int64_t rec_size_setting(int64_t v);
// Runs a hook command line (empty: nothing) after logging fmt with it, and
// waits for it (the hooks at the end of the process).
void rec_run_hook(const std::string& cmd, const char* fmt);
// The same without waiting (hooks while recording): the hook runs beside the
// message loop and is collected by rec_reap_hooks, once per group.
void rec_start_hook(const std::string& cmd, const char* fmt);
void rec_reap_hooks();
// "%d/%m/%Y %H:%M:%S" in UTC.
std::string rec_utc_text(int64_t t);

// ---------------------------------------------------------------------------
// The set files.

// Opens a new set in the folder: repairs the newest existing set first
// (once per process, and whenever this process did not close it cleanly),
// numbers the new one, creates index, events, summaries and marker, and
// puts the data file in place with its digest copy. 0, or -1 (logged; no
// file of the failed set is left behind).
int openQVS3File(RecorderState* gv);
// Closes the set: the pending group is committed, open summary periods are
// written, files synced and closed.
void closeQVS3File(RecorderState* gv);
// Starts a group: time, cleared maxima and marks, index pending.
void rec_start_group(RecorderState* gv, int32_t time);
// Writes the group header of the current group (its index record follows
// at commit). 0 or -1 ("saveQVS3idx %s").
int saveQVS3idx(RecorderState* gv);
// Writes one frame block. 0 or -1 ("saveQVS3data %s").
int saveQVS3data(RecorderState* gv, const HubMessage& m, const uint8_t* payload);
// Adds an alarm text to the group's .evt entry (written at commit).
int save_evt_to_storage(RecorderState* gv, const HubMessage& m, const uint8_t* payload);
// Creates the six summary files of set n. 0 or -1.
int open_si(RecorderState* gv);
// Feeds one index record to the summaries, writing every record that ends
// a period. They reach the disc when the set closes (a power cut before
// that leaves summaries that the repair of the newest set rewrites from the
// index).
void save_all_si(RecorderState* gv, const dv::ArcIndexRecord& r);
// Writes the held notices, group by group. 0 or -1.
int StoreSafeQueue(RecorderState* gv);

// Writes one recorded notice of the current group as live writing does
// (opens a set if none, header first, frame block, event text). 0 or -1.
int rec_write_notice(RecorderState* gv, const HubMessage& m);
// Commits the current group: staged data out and synced, .evt entry
// (synced), index record, summaries. 0 or -1 (the group is taken back out).
int rec_commit_group(RecorderState* gv);
// Takes the current group back out of the set and closes it.
void rec_rollback_group(RecorderState* gv);
// Flushes staged data and fdatasyncs data, events and index (each only when
// it changed since its last sync). 0 or -1 (logged).
int rec_sync(RecorderState* gv);
// The payload of a notice inside the segment, or null.
const uint8_t* rec_payload(RecorderState* gv, const HubMessage& m);
