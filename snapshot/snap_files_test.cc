// The files in the shared temporary folder: written whole under their final
// name, never through a link someone put there, nothing left behind; the
// clean-up at stop takes snapbot's pictures only.
#include "snapshot/snap_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace snapbot {
namespace {

namespace fs = std::filesystem;

class SnapFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs of tmpl in place; dir_ copies the result before tmpl goes out of
    // scope.
    char tmpl[] = "/tmp/snap_files_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // remove_all also takes the links, folders and other files the tests leave in dir_.
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // A staged ".XXXXXX" file left behind would raise this count above what the tests expect.
  size_t entries() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir_)) n += e.path().filename() != "" ? 1 : 0;
    return n;
  }
  std::string dir_;
};

TEST_F(SnapFiles, ReplacesWholeAndLeavesNoStagedFile) {
  const std::string p = dir_ + "/0_352x288.jpg";
  ASSERT_EQ(put_file(p, "first", 5), kPutOk);
  // The second put renames over the first, so a reader sees only "second" and the folder keeps a
  // single entry.
  ASSERT_EQ(put_file(p, "second", 6), kPutOk);
  EXPECT_EQ(read(p), "second");
  EXPECT_EQ(entries(), 1u);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // put_file sets 0644 with fchmod, so the mode does not depend on mkostemp's 0600 or on the
  // umask.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SnapFiles, ALinkAtTheFinalNameIsReplacedNotFollowed) {
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep me"; }
  const std::string p = dir_ + "/snapbot_error_report_to_77";
  // The final name is a link to victim; rename replaces the link itself, so victim keeps its text
  // and p becomes a regular file.
  ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
  ASSERT_EQ(put_file(p, "-5: NO_SIGNAL", 13), kPutOk);
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(read(p), "-5: NO_SIGNAL");
}

TEST_F(SnapFiles, AFolderThatCannotTakeFilesFails) {
  // The missing folder makes mkostemp fail before anything is created.
  EXPECT_EQ(put_file(dir_ + "/missing/0_20x20.jpg", "x", 1), kPutCannotCreate);
  const std::string in_the_way = dir_ + "/1_20x20.jpg";
  fs::create_directory(in_the_way);  // rename cannot replace a folder
  // Writing succeeds, but renaming a file over a folder fails, so the staged file is unlinked and
  // the folder stays the only entry.
  EXPECT_EQ(put_file(in_the_way, "x", 1), kPutCannotWrite);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(SnapFiles, CleanUpTakesOnlyPictureNames) {
  const char* ours[] = {"0_352x288.jpg", "3_20x20.jpg", "12_1x1.jpg"};
  // Each of these breaks one part of the pattern: no digits, a suffix after .jpg, no height, a
  // leading letter, .jpeg, an empty camera, no dot.
  const char* theirs[] = {"photo.jpg",  "0_352x288.jpg.tmp", "0_352x.jpg", "x0_1x1.jpg",
                          "0_1x1.jpeg", "_1x1.jpg",          "0_1x1jpg"};
  for (const char* n : ours) std::ofstream(dir_ + "/" + n) << "x";
  for (const char* n : theirs) std::ofstream(dir_ + "/" + n) << "x";
  // Only the three names in ours match, so exactly three files are removed.
  EXPECT_EQ(remove_picture_files(dir_), 3);
  for (const char* n : theirs) EXPECT_TRUE(fs::exists(dir_ + "/" + n)) << n;
}

}  // namespace
}  // namespace snapbot
