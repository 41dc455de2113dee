// A recording program's word on whether it records, for the readers that
// show it (the MQTT bridge, the demo's status line): the small text file
// /var/run/<program>.recstate, replaced whole at every change:
//
//   state=recording            (or: state=not recording)
//   reason=no place at the hub (only with not recording)
//   pid=1234
//
// "recording" means the program has its place at the hub and takes every
// frame; what it stores of them is still up to its schedule and events.
// The framework writes it (DoRecCore): recording once the hub admits it, not
// recording while the hub has no room for it and after the program ends. A
// file whose pid is no longer running is as good as "not recording".
#pragma once

#include <string>

inline constexpr const char* REC_STATUS_RECORDING = "recording";
inline constexpr const char* REC_STATUS_NOT_RECORDING = "not recording";
inline constexpr const char* REC_REASON_NO_PLACE = "no place at the hub";
inline constexpr const char* REC_REASON_STOPPED = "stopped";

// The logical path of a program's file (base name of program).
std::string rec_status_path(const char* program);

// Writes the file for program: recording, or not recording for reason.
// 0, or -1 with errno (a missing /var/run is created first).
int rec_status_write(const char* program, bool recording, const char* reason);

struct RecStatus {
  bool known = false;      // the file exists and names a state
  bool recording = false;  // as written, and its writer still running
  std::string reason;      // why not ("stopped" when the writer is gone)
};

// Reads the file for program.
RecStatus rec_status_read(const char* program);
