// The one logging module. Daemons log every line at priority 0 under their own
// program name. Where lines go is chosen by DEEPVAULT_LOG when the log is
// opened:
//   unset or "syslog"  syslog (facility user, the options given to log_open)
//   "stderr"           standard error
//   "dir:PATH"         appended to PATH/<ident>.log (tests and the demo read
//                      these files)
// In the last two each message is one line "YYYY-MM-DD HH:MM:SS ident[pid]:
// text" (local time; syslog adds its own). In a log file the first message of
// a process is preceded by a run-start line "---- ident started (pid N) ----"
// with the same prefix, so that each run can be found in a file that grows
// over many runs. A message's trailing line feeds are dropped and exactly one
// is added, so a text with or without "\n" gives the same line.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace dv {

// Opens the log under ident (kept by pointer: pass a string that lives as long
// as the program). syslog_options are openlog() options (default: no delay and
// pid). Calling it again switches the ident.
void log_open(const char* ident, int syslog_options = -1);

// Logs one message at priority 0. Safe before log_open (then uses "deepvault").
void log_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_vmsg(const char* fmt, va_list ap);

void log_close();

// Reading log lines back (tests, tools): the text of one line after its
// prefix. Returns false for a run-start line; a line without the prefix is
// taken as it stands.
bool log_line_text(std::string_view line, std::string* text);

// The texts of every message in a log file, in order, without the run-start
// lines; empty when the file cannot be read.
std::vector<std::string> log_file_texts(const std::string& path);

}  // namespace dv
