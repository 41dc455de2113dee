#include "server/qvsget.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "lib/archive/archive_format.h"
#include "lib/archivereader/list_manager.h"
#include "lib/platform/fileio.h"
#include "lib/platform/le.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"

namespace dv::server {

namespace {

// The decimal value after key, as atoi reads it but saturated instead of
// overflowing. found false when the key is absent.
int64_t query_value(const char* query, const char* key, bool* found) {
  const char* at = std::strstr(query, key);
  *found = at != nullptr;
  if (at == nullptr) return 0;
  const char* p = at + std::strlen(key);
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int d = *p - '0';
    v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
  }
  return negative ? -v : v;
}

int clamp_int(int64_t v) {
  return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

bool stopped(volatile std::sig_atomic_t* stop) { return stop != nullptr && *stop != 0; }

// Copies n bytes of in from off to out, for outputs sendfile cannot write.
bool copy_range(int out, int in, off_t off, size_t n, volatile std::sig_atomic_t* stop) {
  uint8_t buf[65536];
  while (n > 0 && !stopped(stop)) {
    size_t want = n < sizeof buf ? n : sizeof buf;
    ssize_t k = ::pread(in, buf, want, off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    if (write_all(out, buf, static_cast<size_t>(k)) != 0) return false;
    off += k;
    n -= static_cast<size_t>(k);
  }
  return n == 0;
}

// sendfile until every byte is gone: a pipe or socket takes only part of a
// large range per call.
bool send_range(int out, int in, off_t off, size_t n, volatile std::sig_atomic_t* stop) {
  while (n > 0) {
    if (stopped(stop)) return false;
    size_t want = n < (size_t{1} << 30) ? n : (size_t{1} << 30);
    ssize_t k = ::sendfile(out, in, &off, want);
    if (k > 0) {
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k == 0) {
      errno = EIO;  // the file is shorter than it was
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      struct pollfd pf = {out, POLLOUT, 0};
      ::poll(&pf, 1, 1000);
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) return copy_range(out, in, off, n, stop);
    return false;
  }
  return true;
}

// End of the last whole group in data[from, to): the groups are walked unit
// by unit, and a group cut by the end of the range (a set truncated or still
// being written) or holding a damaged unit is left out with all that follows
// it, so the client never gets part of a group.
size_t whole_groups_end(const uint8_t* data, size_t to, const ArcFileHeader& h, size_t from) {
  ArcDataWalker w(data, to);
  w.use_header(h);
  if (!w.seek(from)) return from;
  size_t good = from;
  ArcUnit u;
  for (;;) {
    ArcStatus s = w.next(&u);
    if (s != ArcStatus::kOk) {
      if (w.at_end() && !w.frame_open()) good = to;
      return good;
    }
    if (u.kind == ArcUnit::kGroupHeader) {
      good = u.offset;  // everything before this header is whole
    } else if (u.kind == ArcUnit::kFileHeader) {
      return good;
    }
    if (w.at_end() && !w.frame_open()) return to;
  }
}

// One piece: the set's file header, then its whole groups [from, end).
// The descriptor keeps the file readable when diskkeeper unlinks it before
// the piece is sent.
struct Piece {
  std::string path;
  UniqueFd fd;
  uint64_t header = 0;
  uint64_t from = 0, end = 0;
};

// Prepares the piece of a set from offset from up to `to` (SIZE_MAX: the end
// of the file), whole groups only. false when the set cannot be sent
// (logged).
bool prepare_piece(const std::string& folder, uint32_t set, uint64_t from, uint64_t to,
                   Piece* piece) {
  piece->path = arc_file_name(folder, set, ARC_EXT_DATA);
  const std::string& path = piece->path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    log_msg("Can't open file=\"%s\"", path.c_str());
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    log_msg("Can't get file size of %s", path.c_str());
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  uint8_t head[ARC_FILE_HEADER_MIN];
  if (size < sizeof head || read_at(fd.get(), 0, head, sizeof head) != 0 ||
      get_u32le(head) != ARC_FILE_MAGIC) {
    log_msg("Error: QVS file has not header sign!");
    return false;
  }
  // The mapping is only walked; the bytes go out through sendfile.
  Mapping map;
  if (!map.map(fd.get(), size, PROT_READ, MAP_SHARED)) {
    log_msg("mmap error: %s", strerror(errno));
    return false;
  }
  ArcFileHeader h;
  if (arc_decode_file_header(map.data(), size, &h) != ArcStatus::kOk) {
    log_msg("Error: damaged qvs header of %s", path.c_str());
    return false;
  }
  piece->header = h.length;
  // Offset 0 stands for a set whose index could not be read: its first
  // group follows the header.
  if (from == 0) from = h.length;
  uint64_t end = to < size ? to : size;
  piece->from = piece->end = from;
  if (from >= h.length && from < end) {
    end = whole_groups_end(map.data(), static_cast<size_t>(end), h, static_cast<size_t>(from));
    if (end > from) piece->end = end;
  }
  piece->fd = std::move(fd);
  return true;
}

bool send_piece(const Piece& p, int out, volatile std::sig_atomic_t* stop) {
  if (!send_range(out, p.fd.get(), 0, p.header, stop)) {
    log_msg("Can't write qvs header of %s: %s", p.path.c_str(), strerror(errno));
    return false;
  }
  if (p.end > p.from &&
      !send_range(out, p.fd.get(), static_cast<off_t>(p.from), p.end - p.from, stop)) {
    log_msg("Can't write qvs fragment of %s: %s", p.path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// Group offset of record index of the set's index file (the reader's cache).
bool record_offset(ArchiveReader& reader, uint32_t set, int32_t index, uint64_t* offset,
                   int64_t* time = nullptr) {
  if (index < 0 || !reader.cache_index(set)) return false;
  const std::vector<uint8_t>& recs = reader.cached_index();
  if (static_cast<uint64_t>(index) >= recs.size() / ARC_INDEX_RECORD_SIZE) return false;
  const uint8_t* r = recs.data() + static_cast<size_t>(index) * ARC_INDEX_RECORD_SIZE;
  *offset = get_u32le(r + 8);
  if (time != nullptr) *time = arc_time64(get_i32le(r + 4));
  return true;
}

}  // namespace

QvsgetRequest qvsget_parse_query(const char* query) {
  QvsgetRequest r;
  if (query == nullptr) return r;
  bool found = false;
  int64_t tm = query_value(query, "TM=", &found);
  if (found)
    r.length = tm > 0 && tm <= QVSGET_MAX_LENGTH ? static_cast<int32_t>(tm) : QVSGET_DEFAULT_LENGTH;
  int64_t ut = query_value(query, "UT=", &found);
  if (found) {
    r.start = ut;
    return r;
  }
  int64_t year = query_value(query, "YY=", &found);
  if (!found) year = 1900;
  if (year < 100) year += 2000;
  auto field = [&](const char* key, int64_t dflt) {
    bool f = false;
    int64_t v = query_value(query, key, &f);
    return clamp_int(f ? v : dflt);
  };
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = clamp_int(year - 1900);
  t.tm_mon = clamp_int(static_cast<int64_t>(field("MO=", 1)) - 1);
  t.tm_mday = field("DD=", 1);
  t.tm_hour = field("HH=", 0);
  t.tm_min = field("MM=", 0);
  t.tm_sec = field("SS=", 0);
  t.tm_isdst = 0;
  // Archive times are unsigned seconds since 1970: a date before it (the
  // default year 1900 among them) does not convert.
  time_t when = year < 1970 ? static_cast<time_t>(-1) : std::mktime(&t);
  r.start = when == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(when);
  return r;
}

namespace {

// What an excerpt sends, worked out before anything is written, so that a
// request with nothing to send is answered as missing instead of with an
// empty body.
struct Excerpt {
  std::vector<Piece> pieces;
  bool whole = true;              // false: the end set failed, the excerpt ends early
  const char* missing = nullptr;  // the reason when there is nothing to send
  bool has_groups() const {
    for (const Piece& p : pieces) {
      if (p.end > p.from) return true;
    }
    return false;
  }
};

Excerpt plan_excerpt(ArchiveReader& reader, const QvsgetRequest& r) {
  Excerpt x;
  ArcPosition sp;
  // A start before the archive (the year 1900 among them) begins at its
  // first group; a start after everything it holds, even once its newest
  // sets were looked at, has nothing to send.
  reader.position_by_time(r.start, &sp);
  const std::vector<FileListEntry>& list = reader.list();
  if (!reader.have_list() || list.empty()) {
    log_msg("Can't get file list");
    x.missing = "No archive";
    return x;
  }
  if (reader.after_archive(r.start)) {
    log_msg("Nothing archived at or after %lld", static_cast<long long>(r.start));
    x.missing = "Nothing archived at or after the requested time";
    return x;
  }
  uint64_t from = 0;
  int64_t t0 = 0;
  if (!record_offset(reader, sp.file, sp.index, &from, &t0)) {
    log_msg("Can't read index %d of set %.8x", sp.index, sp.file);
    x.missing = "Nothing archived at the requested time";
    return x;
  }
  ArcPosition ep;
  if (!reader.position_by_time(t0 + r.length, &ep)) {
    ep = reader.stop_position();
    // An archive of one group per set: the stop position lies before the
    // newest set's first group and belongs to the set before it.
    if (ep.index < 0 && !reader.normalise(&ep)) ep.index = 0;
  }

  // However short the length asked, the group that holds the start goes
  // out: an end inside that group would otherwise leave nothing to send.
  const bool end_in_start_group = ep.file == sp.file && ep.index <= sp.index;

  size_t at = 0;
  while (at < list.size() && list[at].file != sp.file) ++at;
  for (; at < list.size(); ++at) {
    const uint32_t set = list[at].file;
    Piece piece;
    if (set == ep.file) {
      uint64_t to = 0;
      if (end_in_start_group) {
        // The group after the start's, or the set's end when it is the last.
        if (!record_offset(reader, set, sp.index + 1, &to)) to = UINT64_MAX;
        if (!prepare_piece(reader.folder(), set, from, to, &piece)) {
          x.whole = false;
        } else {
          x.pieces.push_back(std::move(piece));
        }
      } else if (!record_offset(reader, set, ep.index, &to)) {
        log_msg("Can't read index %d of set %.8x", ep.index, set);
        x.whole = false;
      } else if (!prepare_piece(reader.folder(), set, from, to, &piece)) {
        x.whole = false;
      } else {
        x.pieces.push_back(std::move(piece));
      }
      break;
    }
    // A set that cannot be sent (deleted under us, damaged) is passed over.
    if (prepare_piece(reader.folder(), set, from, UINT64_MAX, &piece))
      x.pieces.push_back(std::move(piece));
    if (at + 1 == list.size()) break;
    const uint32_t next = list[at + 1].file;
    if (next == ep.file && ep.index == 0) break;
    if (!record_offset(reader, next, 0, &from)) from = 0;
  }
  if (!x.has_groups() && x.whole) {
    log_msg("Nothing archived at %lld", static_cast<long long>(r.start));
    x.missing = "Nothing archived at the requested time";
  }
  return x;
}

bool send_pieces(const Excerpt& x, int out, volatile std::sig_atomic_t* stop) {
  for (const Piece& p : x.pieces) {
    if (stopped(stop)) return false;
    // A piece of a set before the end set that fails is passed over; the
    // output failing fails the next one too.
    if (!send_piece(p, out, stop) && &p == &x.pieces.back()) return false;
  }
  return x.whole && !stopped(stop);
}

}  // namespace

bool qvsget_send_excerpt(ArchiveReader& reader, const QvsgetRequest& r, int out,
                         volatile std::sig_atomic_t* stop) {
  Excerpt x = plan_excerpt(reader, r);
  if (x.missing != nullptr) return false;
  return send_pieces(x, out, stop);
}

int qvsget(const QvsgetParams& p) {
  const QvsgetRequest r = qvsget_parse_query(p.query);
  ArchiveReader reader(sys_path(archive_folder_from_config(p.config_path)),
                       sys_path(FILE_LIST_PATH));
  if (p.start_manager) start_list_manager(p.config_path);
  reader.refresh_list();
  Excerpt x = plan_excerpt(reader, r);
  if (x.missing != nullptr || !x.has_groups()) {
    std::string answer = std::string(QVSGET_HTTP_NOT_FOUND) +
                         (x.missing != nullptr ? x.missing : "Nothing archived") + "\n";
    if (write_all(p.out, answer.data(), answer.size()) != 0)
      log_msg("Can't write the HTTP header: %s", strerror(errno));
    return 1;
  }
  if (write_all(p.out, QVSGET_HTTP_HEADER, sizeof QVSGET_HTTP_HEADER - 1) != 0) {
    log_msg("Can't write the HTTP header: %s", strerror(errno));
    return 1;
  }
  if (!send_pieces(x, p.out, p.stop)) return 1;
  log_msg("qvsget ok");
  return 0;
}

}  // namespace dv::server
