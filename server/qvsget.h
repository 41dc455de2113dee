// qvsget, the CGI role of video.qvs: run once by the web server, it reads a
// start time and a length from QUERY_STRING and writes an HTTP header and the
// stretch of archive from that time to standard output, as pieces of raw
// data file: each piece is the file header of one set followed by whole
// groups of pictures of that set.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "lib/archivereader/archive_reader.h"

namespace dv::server {

inline constexpr int32_t QVSGET_DEFAULT_LENGTH = 20;  // seconds
// A longer excerpt (or a length of zero or less) is answered with the
// default length, so that no request can make one process stream the whole
// archive or overflow the end time.
inline constexpr int32_t QVSGET_MAX_LENGTH = 86400;

inline constexpr const char QVSGET_HTTP_HEADER[] = "HTTP/1.0 200 OK\nContent-type: video/qvs\n\n";
// A request with nothing to send: this header and a one-line reason.
inline constexpr const char QVSGET_HTTP_NOT_FOUND[] =
    "HTTP/1.0 404 Not Found\nContent-type: text/plain\n\n";

struct QvsgetRequest {
  int64_t start = 0;  // UNIX time; -1 when the date could not be converted
  int32_t length = QVSGET_DEFAULT_LENGTH;
};

// Reads the keys TM, UT, YY, MO, DD, HH, MM and SS wherever they occur in
// the query string (nullptr: no QUERY_STRING). The date keys are local
// standard time; they are read only without UT.
QvsgetRequest qvsget_parse_query(const char* query);

// Writes the excerpt of r (no HTTP header) from the reader's archive to out.
// The reader's file list must be loaded. A start before the archive begins
// at its first group; a start after everything it holds (its newest sets
// looked at first) sends nothing. Returns true when the walk ended
// normally, false when it ended early or sent nothing (no list, a start
// after the archive, the end set failed, output failed or *stop was set).
bool qvsget_send_excerpt(ArchiveReader& reader, const QvsgetRequest& r, int out,
                         volatile std::sig_atomic_t* stop = nullptr);

struct QvsgetParams {
  std::string config_path;
  const char* query = nullptr;  // QUERY_STRING
  int out = 1;
  bool start_manager = true;
  volatile std::sig_atomic_t* stop = nullptr;
};

// The whole CGI run: archive context, list manager, then the header and the
// excerpt; a request with nothing to send (no archive, a start after it, no
// whole group) is answered "404 Not Found" with a one-line reason. 0 after
// "qvsget ok", 1 when the response ended early or was 404.
int qvsget(const QvsgetParams& p);

}  // namespace dv::server
