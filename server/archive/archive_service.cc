/*
 * Serves one client connection of the archive service. The loop in archive_service polls the
 * socket once a second, feeds bytes into a CommandBuffer and, for each complete line, refreshes
 * the file list and hands the matched command to Session. Session turns each command into reader
 * calls or query functions, which all reply through one SocketSender. Reader, session and loop
 * share one stop flag, taken from the caller or made locally. Quiet seconds release the reader's
 * open files and probe the peer with a zero-length send.
 */
#include "server/archive/archive_service.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/archivereader/archive_reader.h"
#include "lib/archivereader/list_manager.h"
#include "lib/inistore/ini_store.h"
#include "lib/platform/exec.h"
#include "lib/platform/le.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "server/archive/archive_command.h"
#include "server/archive/archive_queries.h"

namespace dv::server {

namespace {

using C = ArchiveCommand;

// Marks stream_0 to stream_15 as hidden when their section has a nonzero "private", plus the
// stream named by its "drep" when that is in 0..255. A missing key counts as not private. A config
// that cannot be opened hides nothing.
void fill_hidden(const char* config_path, uint8_t hidden[256]) {
  ConfigHandle* h = ConfigOpen(config_path, 0);
  if (h == nullptr) return;
  for (int n = 0; n < 16; ++n) {
    char section[16];
    std::snprintf(section, sizeof section, "stream_%d", n);
    int32_t priv = 0, drep = 0;
    if (ConfigGetInt(h, &priv, section, "private") != 0 || priv == 0) continue;
    hidden[n] = 1;
    if (ConfigGetInt(h, &drep, section, "drep") == 0 && drep >= 0 && drep < 256) hidden[drep] = 1;
  }
  ConfigClose(h);
}

class Session {
 public:
  // Keeps a reference to the reader, which archive_service owns and which must outlive the
  // session.
  Session(int fd, const ArchiveServiceParams& p, ArchiveReader* r)
      : reader_(*r), out_(fd, p.stop) {}

  // true: the command succeeded or matched nothing.
  bool run(const MatchedCommand& m) {
    switch (m.command) {
      case C::kNone:
        return true;
      case C::kDisable:
      case C::kEnable: {
        bool any = false;
        uint32_t n = archive_hex_prefix(m.argument, &any);
        // Stream numbers of 256 or more are ignored, yet the command still counts as successful.
        if (n < 256) reader_.strip[n] = m.command == C::kDisable ? 1 : 0;
        return true;
      }
      case C::kDisableAll:
      case C::kEnableAll:
        std::memset(reader_.strip, m.command == C::kDisableAll ? 1 : 0, sizeof reader_.strip);
        return true;
      case C::kGetList:
        return send_stream_list();
      case C::kGetIndex:
      case C::kGotoIndex: {
        ArcPosition p;
        archive_parse_position(m.argument, &p.file, &p.index);
        if (p.index < 0) ++p.file;
        return gop(p, m.command == C::kGetIndex ? GopMode::kGet : GopMode::kGoto, 0);
      }
      case C::kGetPrevIndex:
      case C::kGotoPrevIndex: {
        ArcPosition p;
        archive_parse_position(m.argument, &p.file, &p.index);
        // INT32_MIN has no predecessor, so it maps to -1 instead of overflowing. When the previous
        // position cannot be normalised, a get falls back to the archive's start position and a
        // goto to its stop position.
        p.index = p.index == INT32_MIN ? -1 : p.index - 1;
        if (!reader_.normalise(&p)) {
          p = m.command == C::kGetPrevIndex ? reader_.start_position() : reader_.stop_position();
        }
        return gop(p, m.command == C::kGetPrevIndex ? GopMode::kGet : GopMode::kGoto,
                   ARC_BACKWARDS);
      }
      case C::kGetTime:
      case C::kGotoTime: {
        ArcPosition p;
        reader_.position_by_time(archive_parse_time(m.argument), &p);
        return gop(p, m.command == C::kGetTime ? GopMode::kGet : GopMode::kGoto, 0);
      }
      case C::kGetFileList:
        return send_file_list();
      case C::kGetStartStop:
        return send_start_stop();
      case C::kGetActiv:
        return send_activity(reader_, out_, m.argument);
      case C::kGetPrevEvents:
        return events(m.argument, EventSearch::kPrevious);
      case C::kGetNextEvents:
        return events(m.argument, EventSearch::kNext);
      case C::kGetCurEvents:
        return events(m.argument, EventSearch::kCurrent);
      case C::kGetAllEvents:
        return send_all_events(reader_, out_, archive_parse_time(m.argument.substr(0, 19)),
                               archive_parse_time(m.argument.substr(20, 19)));
      case C::kSafeModeOn:
      case C::kSafeModeOff:
        return safe_mode(m.command == C::kSafeModeOn);
    }
    // Reached only by a command value outside the listed cases; it is treated as matching nothing.
    return true;
  }

 private:
  // A position that cannot be sent still gets an answer: the error-mode
  // reply, which names where the client may go on. The command counts as
  // failed all the same.
  bool gop(ArcPosition p, GopMode mode, int direction) {
    // With no list, or an empty one, the client still receives the missing-position reply for p.
    if (!reader_.have_list() || reader_.list().empty()) {
      log_msg("Can't get file list\n");
      reader_.send_missing(out_, p, direction);
      return false;
    }
    GopResult r = reader_.send_gop(out_, p, mode, direction);
    if (r == GopResult::kNoIndex) {
      log_msg(mode == GopMode::kGet ? "get_idx() error. Terminate\n"
                                    : "goto_idx() error. Terminate\n");
    }
    // Other non-sent results get no missing reply here, but they still count as failed.
    if (r == GopResult::kNoPosition || r == GopResult::kNoIndex || r == GopResult::kNoData) {
      reader_.send_missing(out_, p, direction);
    }
    return r == GopResult::kSent;
  }

  bool events(std::string_view arg, EventSearch mode) {
    return send_event_search(reader_, out_, archive_parse_time(arg), mode);
  }

  bool send_stream_list() {
    uint8_t head[6];
    // Reply layout: a 4-byte word, a 16-bit count (at most 256), then one byte per stream number
    // that is not stripped.
    put_u32le(head, 0x43484E4C);
    std::string streams;
    for (int n = 0; n < 256; ++n) {
      if (reader_.strip[n] == 0) streams.push_back(static_cast<char>(n));
    }
    put_u16le(head + 4, static_cast<uint16_t>(streams.size()));
    return out_.add(head, sizeof head) && out_.add(streams.data(), streams.size()) && out_.sync() &&
           !out_.stopped();
  }

  // Without an archive (no list file, or an empty one: the folder is
  // missing or holds no set) the command fails like the position commands,
  // and the client still gets its answer: an empty list.
  bool send_file_list() {
    // The list is sent even when the archive is absent. In that case it is empty (count 0), and
    // the result is false.
    const bool listed = reader_.have_list() && !reader_.list().empty();
    if (!listed) log_msg("Can't get file list\n");
    uint8_t b[16];
    put_u32le(b, static_cast<uint32_t>(reader_.list().size()));
    bool ok = out_.add(b, 4);
    for (const FileListEntry& e : reader_.list()) {
      put_u32le(b, e.file);
      put_i32le(b + 4, e.start);
      put_i32le(b + 8, e.end);
      put_u32le(b + 12, e.mask);
      ok = ok && out_.add(b, sizeof b);
    }
    return ok && out_.sync() && !out_.stopped() && listed;
  }

  bool send_start_stop() {
    uint8_t b[28];
    put_u32le(b, 0x5354544D);
    // All six values stay -1 when the list is empty. Otherwise they are the first set with index 0
    // and its start, then the last set with index count-1 and its end.
    int32_t v[6] = {-1, -1, -1, -1, -1, -1};
    const std::vector<FileListEntry>& l = reader_.list();
    if (!l.empty()) {
      v[0] = static_cast<int32_t>(l.front().file);
      v[1] = 0;
      v[2] = l.front().start;
      v[3] = static_cast<int32_t>(l.back().file);
      v[4] = l.back().count - 1;
      v[5] = l.back().end;
    }
    for (int i = 0; i < 6; ++i) put_i32le(b + 4 + 4 * i, v[i]);
    return out_.add(b, sizeof b) && out_.sync() && !out_.stopped();
  }

  bool safe_mode(bool on) {
    // The script runs in the background with its output discarded, so only the failure to start
    // the shell is seen here.
    std::string cmd =
        command_word("/sbin/safemode.sh") + (on ? " on" : " off") + " 1>/dev/null 2>/dev/null &";
    bool started = run_shell(cmd) >= 0;
    if (!started) log_msg(on ? "SAFE_MODE_ON error\n" : "SAFE_MODE_OFF error\n");
    // "OK" is sent even when the shell could not start; the result still reports false in that
    // case.
    bool sent = out_.add("OK\r\n", 4) && out_.sync() && !out_.stopped();
    return started && sent;
  }

  ArchiveReader& reader_;
  SocketSender out_;
};

}  // namespace

int archive_service(int fd, const ArchiveServiceParams& p) {
  // Used only when the caller passes no stop flag, so the loop and the sender always test the same
  // flag.
  volatile std::sig_atomic_t own_stop = 0;
  volatile std::sig_atomic_t* stop = p.stop != nullptr ? p.stop : &own_stop;
  ArchiveServiceParams params = p;
  params.stop = stop;
  ArchiveReader reader(sys_path(archive_folder_from_config(p.config_path)),
                       sys_path(FILE_LIST_PATH));
  if (p.private_filter) fill_hidden(p.config_path, reader.hidden);
  if (p.start_list_manager) start_list_manager(p.config_path);
  // Loads the list once before the first command; it is refreshed again before every command.
  reader.refresh_list();
  Session session(fd, params, &reader);
  CommandBuffer buffer;
  int idle = 0;
  uint8_t in[4096];
  while (!*stop) {
    struct pollfd pfd = {fd, POLLIN, 0};
    // The one-second timeout drives the idle count. Each timeout adds 1, and the connection closes
    // after idle_limit+1 consecutive quiet seconds.
    int r = ::poll(&pfd, 1, 1000);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      // While idle, the reader releases its cached files. The zero-length send detects a closed
      // peer, and MSG_NOSIGNAL prevents a SIGPIPE.
      reader.release_files();
      if (::send(fd, in, 0, MSG_NOSIGNAL) < 0) {
        log_msg("Connetion closed\n");
        break;
      }
      if (++idle > p.idle_limit) {
        log_msg("No activity on socket. Connection closed\n");
        break;
      }
      continue;
    }
    ssize_t k = ::recv(fd, in, sizeof in, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      log_msg("recv() error: %s, exit\n", strerror(errno));
      break;
    }
    if (k == 0) {
      log_msg("recv() shutdown, exit\n");
      break;
    }
    idle = 0;
    for (ssize_t i = 0; i < k && !*stop; ++i) {
      // add returns true only when the byte completes a line, which is then copied and the buffer
      // cleared before the next byte.
      if (!buffer.add(in[i])) continue;
      std::string line(buffer.line());
      buffer.clear();
      // Refreshing first lets each command see sets the recorder added since the previous one.
      reader.refresh_list();
      if (!session.run(archive_match_command(line))) {
        // The logged line drops its last two characters. A failed command does not end the
        // connection.
        std::string shown = line.substr(0, line.size() - 2);
        log_msg("[%s] Terminate by cmd process error\n", shown.c_str());
      } else if (::send(fd, in, 0, MSG_NOSIGNAL) < 0) {
        log_msg("Terminate by remote connection close\n");
        *stop = 1;
      }
    }
  }
  return 0;
}

}  // namespace dv::server
