/*
 * Finds and reads an index file's last whole 24-byte record, ignoring a partial tail.
 */
#include "lib/archive/last_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/archive/archive_format.h"

namespace dv {

// arc_whole_records divides by a literal 24; this keeps it tied to the format's record size.
static_assert(ARC_INDEX_RECORD_SIZE == 24, "index records are 24 bytes");

bool arc_last_record_offset(uint64_t file_size, uint64_t* offset) {
  uint64_t records = arc_whole_records(file_size);
  if (records == 0) return false;
  *offset = (records - 1) * ARC_INDEX_RECORD_SIZE;
  return true;
}

bool arc_read_last_record(int fd, uint8_t out[24]) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  uint64_t offset;
  if (!arc_last_record_offset(static_cast<uint64_t>(st.st_size), &offset)) return false;
  size_t got = 0;
  while (got < ARC_INDEX_RECORD_SIZE) {
    // pread may return fewer bytes; the loop resumes at offset + got and retries on EINTR.
    ssize_t r = pread(fd, out + got, ARC_INDEX_RECORD_SIZE - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // 0 means end of file came before the record was complete.
    if (r <= 0) return false;  // the file shrank under us
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace dv
