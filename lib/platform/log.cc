/*
 * Formats printf-style messages and sends them to syslog, standard error or a per-ident file under
 * a directory, chosen from DEEPVAULT_LOG each time log_open runs. All functions share the one
 * process-wide LogState: log_open fills ident and sink, log_vmsg opens on first use if needed, and
 * log_close ends only syslog. For the stderr and file sinks every line gets line_prefix, and the
 * file sink first writes a run-start line per pid and file. log_line_text and log_file_texts read
 * file lines back, stripping the prefix and skipping run-start lines.
 */
#include "lib/platform/log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "lib/platform/fileio.h"

namespace dv {
namespace {

// Where lines go; only kSyslog uses openlog and closelog.
enum class Sink { kSyslog, kStderr, kDir };

struct LogState {
  bool open = false;
  const char* ident = "deepvault";
  Sink sink = Sink::kSyslog;
  std::string file;  // for kDir
  // The file and process that last wrote a run-start line: a process marks
  // the start of its run once per file (forked children share the parent's).
  std::string marked_file;
  // Zero matches no running process, so the first file message of a process always writes the
  // mark.
  pid_t marked_pid = 0;
};

constexpr std::string_view kRunStartHead = "---- ";
constexpr std::string_view kRunStartTail = " ----";

LogState g_log;

// Falls back to syslog for an unset, empty or unknown value and for "dir:" with no path; the file
// name uses g_log.ident, so the ident must be set before this runs, as log_open does.
void choose_sink() {
  const char* v = std::getenv("DEEPVAULT_LOG");
  g_log.sink = Sink::kSyslog;
  g_log.file.clear();
  if (v == nullptr || *v == '\0' || std::strcmp(v, "syslog") == 0) return;
  if (std::strcmp(v, "stderr") == 0) {
    g_log.sink = Sink::kStderr;
  } else if (std::strncmp(v, "dir:", 4) == 0 && v[4] != '\0') {
    g_log.sink = Sink::kDir;
    g_log.file = std::string(v + 4) + "/" + g_log.ident + ".log";
  }
}

// Log lines go to the real system even while a test's file environment
// fails calls: a log line never counts as one of the calls under test.
void write_line(int fd, const std::string& line) {
  write_all(system_file_env(), fd, line.data(), line.size());
}

// "YYYY-MM-DD HH:MM:SS ident[pid]: " in local time.
std::string line_prefix() {
  // The placeholder keeps the stamp 20 characters wide when localtime_r fails, so log_line_text
  // still finds the text.
  char stamp[32] = "0000-00-00 00:00:00";
  const time_t now = time(nullptr);
  struct tm tm_now;
  if (localtime_r(&now, &tm_now) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_now);
  }
  return std::string(stamp) + " " + g_log.ident + "[" + std::to_string(getpid()) + "]: ";
}

void append_to_file(const std::string& line) {
  // One write per line on an O_APPEND descriptor keeps lines of several
  // processes (forked children included) whole.
  int fd = ::open(g_log.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A file that cannot be opened drops the line; logging does not report its own failures.
  if (fd < 0) return;
  write_line(fd, line);
  ::close(fd);
}

void mark_run_start() {
  // A new pid or a changed file (log_open under another ident or directory) writes a fresh mark;
  // further messages of the same run write none.
  if (g_log.marked_pid == getpid() && g_log.marked_file == g_log.file) return;
  g_log.marked_pid = getpid();
  g_log.marked_file = g_log.file;
  append_to_file(line_prefix() + std::string(kRunStartHead) + g_log.ident + " started (pid " +
                 std::to_string(getpid()) + ")" + std::string(kRunStartTail) + "\n");
}

}  // namespace

void log_open(const char* ident, int syslog_options) {
  // Calls closelog only when the previous open used syslog; the sink is then chosen again from the
  // current environment.
  if (g_log.open && g_log.sink == Sink::kSyslog) closelog();
  g_log.ident = ident ? ident : "deepvault";
  choose_sink();
  if (g_log.sink == Sink::kSyslog) {
    openlog(g_log.ident, syslog_options < 0 ? (LOG_NDELAY | LOG_PID) : syslog_options, LOG_USER);
  }
  g_log.open = true;
}

void log_vmsg(const char* fmt, va_list ap) {
  if (!g_log.open) log_open(g_log.ident);
  // errno is kept and restored on every return, so a caller may log and still test or print the
  // errno it had.
  int saved_errno = errno;
  char stack_buf[1024];
  va_list ap2;
  // The first vsnprintf uses up ap, so the copy is what the second formatting pass reads.
  va_copy(ap2, ap);
  int n = std::vsnprintf(stack_buf, sizeof stack_buf, fmt, ap);
  std::string heap;
  const char* text = stack_buf;
  // A format error drops the message.
  if (n < 0) {
    va_end(ap2);
    errno = saved_errno;
    return;
  }
  // n excludes the terminator: a 1500-byte text gives n = 1500, at least 1024, so the string grows
  // to 1501 bytes and is formatted again in full.
  if (static_cast<size_t>(n) >= sizeof stack_buf) {
    heap.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(heap.data(), heap.size(), fmt, ap2);
    text = heap.data();
  }
  va_end(ap2);
  // Trailing line feeds are trimmed next, so "two\n\n" is sent as "two" and each sink adds one
  // newline of its own.
  size_t len = static_cast<size_t>(n);
  while (len > 0 && text[len - 1] == '\n') --len;

  switch (g_log.sink) {
    case Sink::kSyslog:
      // Every message goes at LOG_EMERG, priority 0; the precision bound passes only the trimmed
      // length.
      syslog(LOG_EMERG, "%.*s", static_cast<int>(len), text);
      break;
    case Sink::kStderr:
      write_line(2, line_prefix() + std::string(text, len) + "\n");
      break;
    case Sink::kDir:
      mark_run_start();
      append_to_file(line_prefix() + std::string(text, len) + "\n");
      break;
  }
  errno = saved_errno;
}

void log_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vmsg(fmt, ap);
  va_end(ap);
}

void log_close() {
  if (g_log.open && g_log.sink == Sink::kSyslog) closelog();
  // Ident and sink stay as they were; the next log_msg opens again through log_open with that
  // ident and the default options.
  g_log.open = false;
}

bool log_line_text(std::string_view line, std::string* text) {
  // "YYYY-MM-DD HH:MM:SS " then "ident[pid]: ".
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  size_t body = 0;
  // Requires the fixed 20-character "YYYY-MM-DD HH:MM:SS " stamp before looking for the ident.
  if (line.size() > 20 && digits(0, 4) && line[4] == '-' && digits(5, 2) && line[7] == '-' &&
      digits(8, 2) && line[10] == ' ' && digits(11, 2) && line[13] == ':' && digits(14, 2) &&
      line[16] == ':' && digits(17, 2) && line[19] == ' ') {
    const size_t close = line.find("]: ", 20);
    // The pid is the last "[" before the first "]: "; open > 20 needs a nonempty ident, and the
    // digit check rejects "memhub[x]", which then stays as the whole line.
    const size_t open = close == std::string_view::npos ? close : line.rfind('[', close);
    if (open != std::string_view::npos && open > 20 && open + 1 < close &&
        digits(open + 1, close - open - 1)) {
      // For "2026-12-13 11:20:00 memhub[12]: Found", close is 29, so the text starts at 32.
      body = close + 3;
    }
  }
  std::string_view t = line.substr(body);
  // A run-start pattern counts only after a parsed prefix; a bare "---- ... ----" line is kept as
  // an ordinary text.
  if (body != 0 && t.size() >= kRunStartHead.size() + kRunStartTail.size() &&
      t.substr(0, kRunStartHead.size()) == kRunStartHead &&
      t.substr(t.size() - kRunStartTail.size()) == kRunStartTail &&
      t.find(" started (pid ") != std::string_view::npos) {
    return false;
  }
  text->assign(t);
  return true;
}

std::vector<std::string> log_file_texts(const std::string& path) {
  std::vector<std::string> texts;
  std::ifstream in(path);
  std::string text;
  // A file that cannot be opened fails the first getline, giving an empty result.
  for (std::string line; std::getline(in, line);) {
    if (log_line_text(line, &text)) texts.push_back(text);
  }
  return texts;
}

}  // namespace dv
