// What the setup service sends and the files it reads and replaces. Paths
// are the system's logical paths ("/etc/timer.ini"), resolved through the
// system root.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

namespace dv::setup {

struct Conn {
  int fd = -1;
  volatile std::sig_atomic_t* stop = nullptr;
};

// Answer types.
enum AnswerType { kAnswerOk = 0, kAnswerFormatting = 1, kAnswerComplete = 2, kAnswerError = -1 };

// The status line's text for a type: "OK", "FORMATTING", "COMPLETE", or
// "ERROR" / "ERROR:<text>" (the text only when shorter than 220 bytes; its
// line ends become blanks so that the status stays one line).
std::string answer_status(int type, const char* error_text);

// Sends "LENGTH=<n>\r\n", data, "ZARN_ANSWER=<status>\r\n". A log message
// goes to the log (never to the client) before the answer. Returns as
// write_correct.
long SendAnswer(const Conn& c, std::string_view data, int type, const char* error_text = nullptr,
                const char* log_message = nullptr);

// A whole file as the data of an OK answer; 0, or -1 after an ERROR answer
// (and log_message in the log).
int SendFile(const Conn& c, const std::string& path,
             const char* log_message = "Can't process GET REPORT command.");

// The whole file into *out; -1 (logging "Can't read from %s") when it cannot
// be opened or read.
int ReadFileToBuf(const std::string& path, std::string* out);

// The same without a log line, for files that may well be missing.
bool ReadTextFile(const std::string& path, std::string* out);

// Replaces a file with a text as a configuration commit does: staged beside
// the target, flushed, md5 sidecar "<path>.md5" written (not for a path that
// begins with /tmp), then renamed over the target. The target always holds
// the old text or the new one, whole; it is never removed first. An empty
// text leaves the target alone and gives 0. /etc/user.cfg (passwords) is
// written readable by its owner only. 0 or -1 ("Can't write to %s", "Error in
// write md5").
int WriteBufToFile(const std::string& path, std::string_view text);

// Exactly the bytes given, directly to path. 0 or -1 ("Can't write to %s").
int WriteBufToFileIncl0(const std::string& path, std::string_view data);

// 1 when the file can be opened for reading, else 0.
int FileExists(const std::string& path);

// Writes all bytes after interruptions and short writes: the count (> 0)
// when all went out, 0 when a write made no progress, -1 on another error or
// when *stop is raised.
long write_correct(int fd, const void* data, size_t n, volatile std::sig_atomic_t* stop);

}  // namespace dv::setup
