/*
 * Checks the last-record offset for sizes around record boundaries, and reads the last record back
 * from an in-memory file.
 */
#include "lib/archive/last_record.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace {

TEST(LastRecord, OffsetOfTheLastWholeRecord) {
  struct Case {
    uint64_t size;
    bool any;
    uint64_t offset;
  } cases[] = {
      {0, false, 0},
      {23, false, 0},
      {24, true, 0},
      {25, true, 0},
      {47, true, 0},
      {48, true, 24},
      {71, true, 24},
      {24 * 1000 + 23, true, 24 * 999},
      // Past 4 GiB on a 32-bit board too.
      {24ull * 200000000 + 5, true, 24ull * 199999999},
  };
  for (const Case& c : cases) {
    // Preset to a value no case expects, so a missed write shows; it is only compared when a
    // record exists.
    uint64_t off = 12345;
    EXPECT_EQ(dv::arc_last_record_offset(c.size, &off), c.any) << c.size;
    if (c.any) {
      EXPECT_EQ(off, c.offset) << c.size;
    }
  }
}

TEST(LastRecord, ReadsTheLastWholeRecordOfAFile) {
  struct Case {
    size_t size;
    bool any;
    uint8_t first_byte;  // records are filled with their number
  } cases[] = {{0, false, 0}, {23, false, 0}, {24, true, 0}, {71, true, 1}, {72, true, 2}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.size);
    // Each byte holds its record number. 71 bytes hold records 0 and 1 plus 23 bytes of record 2,
    // so the read must give record 1.
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<uint8_t>(i / 24);
    // An anonymous in-memory file. write leaves its offset at the end, which pread ignores.
    int fd = memfd_create("index", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    uint8_t rec[24] = {};
    EXPECT_EQ(dv::arc_read_last_record(fd, rec), c.any) << c.size;
    if (c.any) {
      EXPECT_EQ(rec[0], c.first_byte) << c.size;
      EXPECT_EQ(rec[23], c.first_byte) << c.size;
    }
    close(fd);
  }
}

}  // namespace
