// Where the last whole index record of an index file (.id3) lies. An index
// being appended to, or cut by a power failure, may end in part of a record;
// that tail names no group yet and is never read as a record.
#pragma once

#include <cstdint>

namespace dv {

// Number of whole 24-byte records in an index file of file_size bytes.
inline uint64_t arc_whole_records(uint64_t file_size) { return file_size / 24; }

// Offset of the last whole record (floor(file_size / 24) - 1 records in).
// Returns false when the file holds no whole record.
bool arc_last_record_offset(uint64_t file_size, uint64_t* offset);

// Reads the last whole index record of an open index file into out[24] with
// pread (the file offset is left alone). Returns false when the file holds no
// whole record or cannot be read.
bool arc_read_last_record(int fd, uint8_t out[24]);

}  // namespace dv
