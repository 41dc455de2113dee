/*
 * Tests the file list module against hand-made entries and against real sets written in a
 * temporary folder. Record encoding, saving and loading, and index name parsing are checked
 * directly; the time sort is checked on tables of entries covering order, overlap, wrapped set
 * numbers, shared seconds and unsigned times. Examination and the scanner run on sets built with
 * ArcSetBuilder, through additions, growth, deletion, empty and foreign index files, the quick
 * scan and a missing folder.
 */
#include "lib/archivereader/file_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/archive/archive_testkit.h"
#include "lib/platform/fileio.h"

namespace dv {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/filelist_testXXXXXX";
    path = mkdtemp(t);
    path += "/";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A set of groups at the given times, streams 0 (video) and 5 (audio).
void write_set(const std::string& folder, uint32_t set, std::vector<int32_t> times) {
  // Each group gets one key frame on stream 0, so the index gets one 24-byte record per time:
  // three times make 72 bytes.
  ArcSetBuilder b(arc_build_file_header(
      "dev", {{0, ARC_TYPE_VIDEO, "mpeg4", "cam", ""}, {5, ARC_TYPE_AUDIO, "adpcm", "mic", ""}}));
  for (int32_t t : times) {
    b.begin_group(t);
    ArcFrame f;
    f.stream = 0;
    b.add_frame(f, "key");
    b.end_group();
  }
  b.close();
  ASSERT_EQ(b.write(folder, set, false), 0);
}

// Mask 0 and a default count of 2: the time sort looks only at start and end.
FileListEntry entry(uint32_t file, int32_t start, int32_t end, int32_t count = 2) {
  return FileListEntry{file, count, start, end, 0};
}

TEST(FileList, RecordsRoundTripAndPartialTailIsIgnored) {
  // The second entry uses extreme values so signed and unsigned fields must survive the round
  // trip; the extra byte pushed later is a partial record.
  std::vector<FileListEntry> l{{1, 3, 100, 200, 0x21}, {0xFFFFFFFF, 7, -5, 0x7FFFFFFF, 1}};
  std::vector<uint8_t> b = file_list_encode(l);
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[16], 0x21);
  b.push_back(9);
  EXPECT_EQ(file_list_decode(b.data(), b.size()), l);
}

TEST(FileList, SaveReplacesWholeAndLoadReadsBack) {
  TempDir d;
  std::string p = d.path + "archive.filelist";
  std::vector<FileListEntry> l{entry(1, 10, 20), entry(2, 30, 40)};
  ASSERT_EQ(file_list_save(p, l), 0);
  FileListStamp s1 = file_list_stamp(p);
  std::vector<FileListEntry> back;
  ASSERT_TRUE(file_list_load(p, &back));
  EXPECT_EQ(back, l);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  ASSERT_EQ(file_list_save(p, {}), 0);
  // The stamp must differ: the empty list alone changes the size from 40 to 0.
  EXPECT_FALSE(file_list_stamp(p) == s1);
  ASSERT_TRUE(file_list_load(p, &back));
  EXPECT_TRUE(back.empty());
  EXPECT_FALSE(file_list_load(d.path + "missing", &back));
}

TEST(FileList, IndexNamesAreEightHexDigitsAndId3) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t set;
  } cases[] = {
      {"00000000.id3", true, 0},  {"0000001a.id3", true, 0x1a}, {"FFFFFFFF.id3", true, 0xFFFFFFFF},
      {"1a.id3", false, 0},       {"000000001.id3", false, 0},  {"0000001a.id3.bak", false, 0},
      {"0000001g.id3", false, 0}, {"0000001a.qvs3", false, 0},  {"x0000001a.id3", false, 0},
      {".id3", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t set = 0;
    EXPECT_EQ(arc_parse_index_name(c.name, &set), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(set, c.set) << c.name;
    }
  }
}

TEST(FileList, TimeSortKeepsOrderedSetsAndDropsOverlaps) {
  struct Case {
    const char* what;
    std::vector<FileListEntry> scanned;
    std::vector<uint32_t> want;
  } cases[] = {
      {"in order", {entry(1, 10, 20), entry(2, 30, 40), entry(3, 50, 60)}, {1, 2, 3}},
      {"older set overlapping a newer one", {entry(1, 100, 200), entry(2, 150, 300)}, {2}},
      {"wrapped numbers", {entry(0x00, 700, 800), entry(0xff, 500, 600)}, {0xff, 0x00}},
      {"wrapped run",
       {entry(0x00, 700, 800), entry(0x01, 900, 950), entry(0xfe, 400, 450), entry(0xff, 500, 600)},
       {0xfe, 0xff, 0x00, 0x01}},
      {"shared boundary second", {entry(1, 10, 20), entry(2, 20, 40)}, {1, 2}},
      {"single", {entry(7, 1, 1, 1)}, {7}},
      {"times past 2038",
       {entry(1, INT32_MAX, INT32_MIN + 10), entry(2, INT32_MIN + 20, -1)},
       {1, 2}},
      {"empty", {}, {}},
  };
  // In "times past 2038", read as unsigned, set 1 ends at 2147483658 and set 2 starts at
  // 2147483668, so set 1 comes first.
  for (const Case& c : cases) {
    std::vector<uint32_t> got;
    for (const FileListEntry& e : file_list_time_sort(c.scanned)) got.push_back(e.file);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(FileList, ExamineReadsCountSpanAndStreamMask) {
  TempDir d;
  write_set(d.path, 0x12, {100, 105, 110});
  FileListEntry e;
  uint64_t size = 0;
  ASSERT_TRUE(file_list_examine(d.path, 0x12, &e, &size));
  EXPECT_EQ(e, (FileListEntry{0x12, 3, 100, 110, (1u << 0) | (1u << 5)}));
  EXPECT_EQ(size, 72u);
  // A torn last record is not a record; a missing data file gives mask 0.
  ASSERT_EQ(truncate((d.path + "00000012.id3").c_str(), 60), 0);
  unlink((d.path + "00000012.qvs3").c_str());
  ASSERT_TRUE(file_list_examine(d.path, 0x12, &e, &size));
  EXPECT_EQ(e, (FileListEntry{0x12, 2, 100, 105, 0}));
  // Set 0x13 has no index file.
  EXPECT_FALSE(file_list_examine(d.path, 0x13, &e, &size));
}

std::vector<uint32_t> files(const std::vector<FileListEntry>& l) {
  std::vector<uint32_t> out;
  for (const FileListEntry& e : l) out.push_back(e.file);
  return out;
}

TEST(FileList, ScanFollowsSetsAddedGrownAndDeleted) {
  TempDir d;
  FileListScanner s(d.path);
  // An empty folder yields no sets, so nothing changed.
  EXPECT_FALSE(s.scan(false));
  write_set(d.path, 1, {10, 20});
  write_set(d.path, 2, {30, 40});
  std::ofstream(d.path + "00000003.id3");  // empty: never listed
  // Not eight hex digits, so the name is ignored whatever the file holds.
  std::ofstream(d.path + "junk.id3") << std::string(48, 'x');
  EXPECT_TRUE(s.scan(false));
  EXPECT_EQ(files(s.scanned()), (std::vector<uint32_t>{1, 2}));
  // Same index sizes, so nothing is reopened and nothing changes.
  EXPECT_FALSE(s.scan(false));

  // Set 2 grows: its entry is updated, not duplicated.
  write_set(d.path, 2, {30, 40, 50});
  EXPECT_TRUE(s.scan(false));
  ASSERT_EQ(s.scanned().size(), 2u);
  EXPECT_EQ(s.scanned()[1].count, 3);
  EXPECT_EQ(s.scanned()[1].end, 50);

  // Deleting the grown set removes it for good.
  unlink((d.path + "00000002.id3").c_str());
  EXPECT_TRUE(s.scan(false));
  EXPECT_EQ(files(s.scanned()), (std::vector<uint32_t>{1}));
  EXPECT_FALSE(s.scan(false));
  EXPECT_EQ(files(s.scanned()), (std::vector<uint32_t>{1}));

  // The empty index that gains records is taken up.
  write_set(d.path, 3, {60});
  // The empty index now holds one record, its size changed, so it is examined and listed; at time
  // 60 it sorts after set 1.
  EXPECT_TRUE(s.scan(false));
  EXPECT_EQ(files(file_list_time_sort(s.scanned())), (std::vector<uint32_t>{1, 3}));
}

TEST(FileList, QuickScanTakesOneSetAndKeepsTheRestForTheFullScan) {
  TempDir d;
  write_set(d.path, 1, {10});
  write_set(d.path, 2, {30});
  FileListScanner s(d.path);
  // Which of the two sets the quick scan takes depends on directory order, so only the count is
  // checked.
  EXPECT_TRUE(s.scan(true));
  EXPECT_EQ(s.scanned().size(), 1u);
  EXPECT_TRUE(s.scan(false));
  EXPECT_EQ(files(s.scanned()), (std::vector<uint32_t>{1, 2}));
}

TEST(FileList, MissingFolderChangesNothing) {
  FileListScanner s("/nonexistent-archive-folder/");
  // opendir fails, so nothing is scanned and nothing changes.
  EXPECT_FALSE(s.scan(false));
  EXPECT_TRUE(s.scanned().empty());
}

}  // namespace
}  // namespace dv
