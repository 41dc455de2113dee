// Making a set that a killed recorder, or a power cut, left behind whole
// again.
//
// The recorder writes a group's index record only after the whole group is
// in the data file and synced, its .evt entry just before that, and its
// summary records after it. A recorder killed at any moment therefore
// leaves a set whose index records all name complete groups, followed
// perhaps by the start of an unindexed group in the data file, an .evt
// entry of that group, and summaries without their open period. A power cut
// can also leave index records ahead of their data (the index reached the
// disc, the group's bytes did not: sets of recorders that synced the data
// only at sync points). arc_repair_set cuts the data file after the last
// whole indexed group, the index after its record and the event file after
// its last whole entry of a kept record, and rewrites the summaries from the
// index as a clean close would have left them.
//
// A set left with its header and no group (a cut before its first group
// was whole, or every index record of it ahead of its data) is removed:
// its data file first, so that it stops counting as a set, then its other
// files, then the folder is flushed. No reader ever has to tell an empty
// set from a damaged one.
//
// A set that needs nothing cut is still synced: a recorder that was killed
// leaves its last records in the page cache only, and a power cut after
// the next recorder moved on to a new set would take them away from a set
// that no repair looks at again.
//
// It never cuts a whole group that an index record names, and it leaves a
// set alone when it does not look like a set of ours that was cut short: a
// data file without a valid header, a missing index, dropped index records
// that do not name the cut tail in order, or an unindexed tail longer than
// tail_limit bytes.
#pragma once

#include <cstdint>
#include <string>

namespace dv {

enum class RepairResult {
  kClean,     // nothing to do
  kRepaired,  // files were cut or rewritten
  kRemoved,   // it held no group: its files are gone
  kLeft,      // not a set cut short: left as it is
  kFailed,    // a file could not be read or changed
};

struct RepairReport {
  int64_t data_before = 0, data_after = 0;
  uint32_t records = 0;          // index records kept
  uint32_t records_dropped = 0;  // index records (or partial record) removed
  int64_t evt_before = 0, evt_after = 0;
  bool summaries_rewritten = false;
  std::string why;  // for kLeft / kFailed
};

// folder ends in "/".
RepairResult arc_repair_set(const std::string& folder, uint32_t set, int64_t tail_limit,
                            RepairReport* report);

}  // namespace dv
