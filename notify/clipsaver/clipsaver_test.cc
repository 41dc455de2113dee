/*
 * Checks clipsaver's helpers and, through the ClipFlow fixture, its callbacks in the order the
 * recording core calls them. An alarm round runs BeforeAchtungLogic, one or more Vids*Achtung
 * calls and AfterAchtungLogic, and leaves a descriptor in clip_dir. A save round runs
 * BeforeSaveGOPData, SaveBlock for each frame and AfterSaveGOPData, and CloseVids ends a camera's
 * clip. Frames are bytes the fixture places in its own segment buffer, descriptors are read and
 * unlinked as postwarden takes them, and the wake hook only counts calls, so each test can tell
 * when a notification would be released.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/le.h"
#include "notify/clipsaver/clipsaver.h"

namespace {

// Reads the whole file as bytes; a missing file gives an empty vector, which the size checks then
// catch.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
std::string fourcc(const std::vector<uint8_t>& f, size_t at) {
  return std::string(reinterpret_cast<const char*>(f.data() + at), 4);
}
// AVI header fields are little-endian, so they are read as such at the given byte offset.
uint32_t u32(const std::vector<uint8_t>& f, size_t at) { return dv::get_u32le(f.data() + at); }

TEST(ClipSaver, RateFollowsTheActiveCamerasAndTheDivider) {
  // rate / scale: the camera's share of 25 pictures a second, exactly;
  // scale 3 where frames per 3 seconds are whole.
  const struct {
    std::vector<int> on;
    int stream;
    uint8_t fdiv;
    uint32_t scale, rate;
  } cases[] = {
      {{0}, 0, 1, 3, 75},          {{0, 1}, 1, 1, 2, 25},    {{0, 1, 2, 3}, 2, 1, 4, 25},
      {{0, 1, 2}, 0, 1, 2, 25},    {{0, 1, 2}, 1, 1, 4, 25}, {{1, 2, 3}, 3, 1, 4, 25},
      {{0}, 0, 2, 2, 25},          {{0}, 0, 0, 3, 75},       {{0}, 0, 3, 3, 25},
      {{0}, 0, 5, 3, 15},          {{0, 1}, 0, 3, 6, 25},
      {{}, 0, 1, 3, 75},  // ON cleared under an open clip: no division by zero
  };
  // Every other stream gets divider 1, so only the tested stream's divider varies; e.g. one camera
  // at fdiv 5 gives 75/3/5 = 5 frames a second, written as 15 over 3.
  for (const auto& c : cases) {
    uint8_t on[CS_STREAMS] = {}, fdiv[CS_STREAMS] = {};
    for (int s : c.on) on[s] = 1;
    for (uint8_t& f : fdiv) f = 1;
    fdiv[c.stream] = c.fdiv;
    const ClipRate r = clip_rate(on, fdiv, c.stream);
    EXPECT_EQ(r.scale, c.scale) << c.on.size() << " cameras, stream " << c.stream << ", fdiv "
                                << int(c.fdiv);
    EXPECT_EQ(r.rate, c.rate) << c.on.size() << " cameras, stream " << c.stream << ", fdiv "
                              << int(c.fdiv);
  }
}

// The lock messages are settings: whatever they hold, they are never a
// printf format.
TEST(ClipSaver, LockMessageIsNotAFormat) {
  const struct {
    const char* templ;
    const char* name;
    const char* out;
  } cases[] = {
      {"%s - activating", "Door", "Door - activating"},
      {"%n%x %d %s %s 100%% %", "Gate", "%n%x %d Gate %s 100% %"},
      {"no name", "Door", "no name"},
      {"%s", "%s%n%s", "%s%n%s"},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_message(c.templ, c.name), c.out) << c.templ;
}

// Only what an unfinished run of clipsaver leaves is swept at start.
TEST(ClipSaver, LeftoversOfAnEarlierRun) {
  // A bare ch<number>_ name with six letters or digits, or a hidden .a<number>_ name ending .new,
  // counts as a leftover (.a-1_ included); finished .avi and .dsc names and the other shapes
  // listed are kept.
  const struct {
    const char* name;
    bool leftover;
  } cases[] = {
      {"ch0_AbC123", true},       {"ch15_zzzzzz", true},     {".a128_Q1w2E3.new", true},
      {".a-1_Q1w2E3.new", true},  {"ch0_AbC123.avi", false}, {"a128_Q1w2E3.dsc", false},
      {"a128_Q1w2E3.tmp", false}, {"ch0_AbC12", false},      {"ch_AbC123", false},
      {"chX_AbC123", false},      {"ch0_AbC-23", false},     {".a128_Q1w2E3.dsc", false},
      {"notes.txt", false},       {"ch0000_AbC123", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_leftover(c.name), c.leftover) << c.name;
}

// Each test gets a fresh temporary clip_dir, a zeroed 0x60000-byte buffer as the segment, cameras
// 0 and 1 ON with divider 1, motion, serial and video mail enabled, and a name for every serial
// input.
class ClipFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "clipsaver_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so t.data() must be writable; a trailing slash is
    // added because paths are built by joining dir_ and a file name directly.
    dir_ = mkdtemp(t.data());
    dir_ += "/";
    segment_.resize(0x60000);
    gv_.base = segment_.data();
    gv_.segment_size = static_cast<int64_t>(segment_.size());
    gv_.mail_video = 1;
    gv_.notify_move = 1;
    gv_.notify_by_rs = 1;
    // 250 is the text stream that a serial or general alarm's descriptor carries, checked as d.ch
    // in SerialAlarmTextAndGeneralEventStreams.
    gv_.rs_stream = 250;
    gv_.clip_dir = dir_;
    gv_.on[0] = gv_.on[1] = 1;
    for (uint8_t& f : gv_.fdiv) f = 1;
    for (int i = 0; i < CS_SERIAL_INPUTS; ++i) gv_.rs_name[i] = "Switch " + std::to_string(i);
    // The hook only counts, so a test sees how many notifications were released without any other
    // process running.
    gv_.wake = [this] { ++wakes_; };
  }
  // Clips a test leaves open are discarded and their file descriptors closed before the directory
  // is removed.
  void TearDown() override {
    for (int s = 0; s < CS_STREAMS; ++s) {
      avi_writer_discard(gv_.clips[s].writer);
      if (gv_.clips[s].fd >= 0) close(gv_.clips[s].fd);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Lists the names in dir_ that end in suffix; the empty suffix lists every entry, which tests
  // use to prove the directory empty or holding a single file.
  std::vector<std::string> names(const std::string& suffix) const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (n.size() > suffix.size() &&
          n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(n);
    }
    closedir(d);
    return out;
  }

  // One motion alarm of camera `camera` (text stream 128 + camera).
  int motion(int camera, const char* text = "Motion") {
    // Wraps one VidsAchtung in its own alarm round, with a fixed event time, as the core brackets
    // alarm handling.
    BeforeAchtungLogic(&gv_);
    int r = VidsAchtung(&gv_, 128 + camera, camera, 1700000000, text);
    AfterAchtungLogic(&gv_);
    return r;
  }

  // A frame of `size` bytes of stream at the next place of the segment.
  HubMessage frame(int stream, int32_t size, bool key, uint8_t fill) {
    HubMessage m{};
    // ORs the stream number and, for key frames, SHM_MSG_FLAG_KEY into the memory-ack type.
    m.type = SHM_MSG_TYPE_ACK_MEM | static_cast<uint32_t>(stream) | (key ? SHM_MSG_FLAG_KEY : 0);
    m.offset = HUB_ARENA_START + next_;
    m.size = size;
    std::memset(segment_.data() + m.offset, fill, static_cast<size_t>(size));
    // Payloads start on 4-byte boundaries: a 1001-byte frame at 500 puts the next one at 1504.
    next_ = (next_ + size + 3) & ~3;
    return m;
  }
  // clip is SaveBlock's last argument, the framework's per-frame clip flag; every save must return
  // 0.
  void save(HubMessage m, int clip = 1) { EXPECT_EQ(SaveBlock(&gv_, &m, 0, 0, clip), 0); }

  // Expects exactly one descriptor, parses it and deletes it, so the next alarm's descriptor is
  // again the only one.
  NotifyDesc only_descriptor() {
    std::vector<std::string> d = names(".dsc");
    NotifyDesc r{};
    EXPECT_EQ(d.size(), 1u);
    if (d.size() == 1) {
      EXPECT_EQ(notify_desc_read((dir_ + d[0]).c_str(), CS_STREAMS, &r), NOTIFY_DESC_OK);
      unlink((dir_ + d[0]).c_str());  // as postwarden takes it
    }
    return r;
  }

  std::string dir_;
  std::vector<uint8_t> segment_;
  int32_t next_ = 0;
  ClipSaverState gv_;
  int wakes_ = 0;
};

TEST_F(ClipFlow, MotionGivesADescriptorAndACompleteClip) {
  EXPECT_EQ(motion(0, "Motion\r\nvids_cnt=5"), 1);
  NotifyDesc d = only_descriptor();
  EXPECT_EQ(d.ch, 128);
  EXPECT_EQ(d.time, 1700000000u);
  // The CR LF in the alarm text comes out as two blanks in the descriptor.
  EXPECT_STREQ(d.msg, "Motion  vids_cnt=5");
  ASSERT_EQ(d.vids_cnt, 1);
  EXPECT_EQ(d.vids[0].ch, 0);
  EXPECT_TRUE(notify_desc_clip_name_ok(dir_.c_str(), d.vids[0].name)) << d.vids[0].name;
  // A new clip holds the notification back: there is no wake until the clip is finished.
  EXPECT_EQ(wakes_, 0);

  BeforeSaveGOPData(&gv_, nullptr);
  save(frame(0, 500, false, 0x11));  // before the first key frame: left out
  save(frame(0, 1001, true, 0xAA));
  save(frame(1, 700, true, 0x22));  // another camera, no clip of its own
  save(frame(0, 6, false, 0xBB));
  save(frame(0, 9, false, 0xCC), 0);  // the framework's clip flag is off
  AfterSaveGOPData(&gv_);
  EXPECT_EQ(wakes_, 0);
  EXPECT_TRUE(names(".avi").empty()) << "a clip shows under its name only when complete";

  // Ending the clip inside a save round finishes the file, and AfterSaveGOPData then releases the
  // single wake.
  BeforeSaveGOPData(&gv_, nullptr);
  CloseVids(&gv_, 0);
  AfterSaveGOPData(&gv_);
  EXPECT_EQ(wakes_, 1);
  EXPECT_TRUE(gv_.clips[0].base.empty());
  std::vector<uint8_t> v = slurp(d.vids[0].name);
  // A 2048-byte header, the 1001-byte key frame padded to an even 1002 behind its 8-byte chunk
  // header, the 6-byte frame with its header, and idx1 of 8 plus 16 per frame; the 500-, 700- and
  // 9-byte frames are absent.
  ASSERT_EQ(v.size(), 2048u + 8 + 1002 + 8 + 6 + 8 + 32);
  EXPECT_EQ(fourcc(v, 0), "RIFF");
  EXPECT_EQ(u32(v, 4), v.size() - 8);
  EXPECT_EQ(u32(v, 32 + 12), 0x810u);  // flags
  EXPECT_EQ(u32(v, 32 + 16), 2u);      // total frames
  EXPECT_EQ(u32(v, 128), 2u);          // scale and rate with two cameras on: 12.5 a second
  EXPECT_EQ(u32(v, 132), 25u);
  EXPECT_EQ(fourcc(v, 2048), "00db");
  EXPECT_EQ(u32(v, 2052), 1002u);
  EXPECT_EQ(v[2056], 0xAA);
  // The pad byte after the 1001-byte payload that starts at 2056 is zero.
  EXPECT_EQ(v[3057], 0);
  // 2048 + 8 + 1002 = 3058, plus 8 gives 3066, plus the 6 frame bytes puts idx1 at 3072.
  EXPECT_EQ(fourcc(v, 3066 + 6), "idx1");
  EXPECT_EQ(names("").size(), 1u) << "only the finished clip is left";
}

TEST_F(ClipFlow, AlarmOnARunningClipListsNoClipAndWakesAtOnce) {
  // The first descriptor is removed and a key frame starts the clip, so the second alarm finds the
  // clip running.
  motion(0);
  only_descriptor();
  save(frame(0, 100, true, 1));
  motion(0, "again");
  NotifyDesc d = only_descriptor();
  EXPECT_EQ(d.vids_cnt, 0);
  EXPECT_STREQ(d.msg, "again");
  // With no new clip to wait for, the second alarm wakes at once.
  EXPECT_EQ(wakes_, 1);
}

TEST_F(ClipFlow, NothingWithoutMailVideoOrForOtherStreams) {
  gv_.mail_video = 0;
  EXPECT_EQ(motion(0), 1);  // the countdown still runs
  save(frame(0, 100, true, 1));
  // Without mail_video nothing is recorded, so frames and CloseVids leave the directory empty.
  CloseVids(&gv_, 0);
  EXPECT_TRUE(names("").empty());
  gv_.mail_video = 1;
  BeforeAchtungLogic(&gv_);
  EXPECT_EQ(VidsAchtung(&gv_, 200, 0, 1, "x"), 0);  // neither motion nor serial stream
  gv_.notify_move = 0;
  // 129 is camera 1's motion stream, refused once notify_move is 0.
  EXPECT_EQ(VidsAchtung(&gv_, 129, 1, 1, "x"), 0);
  AfterAchtungLogic(&gv_);
  EXPECT_TRUE(names("").empty());
  EXPECT_EQ(wakes_, 0);
}

TEST_F(ClipFlow, SerialAlarmTextAndGeneralEventStreams) {
  // Input 2 with lock 0 takes the lock_off text: only its first %s becomes the input name and %%
  // becomes %, as the descriptor text below shows.
  gv_.rs_lock[2] = 0;
  gv_.lock_off = "%s off %d%%";
  gv_.on[2] = 1;
  BeforeAchtungLogic(&gv_);
  EXPECT_EQ(VidsRSAchtung(&gv_, 2, 1700000100), 1);
  // The descriptor ends up listing clips of cameras 1 and 2; the event for stream 3, which is not
  // ON, adds none, though the call still returns 1.
  EXPECT_EQ(VidsCommonAchtung(&gv_, 1), 1);
  EXPECT_EQ(VidsCommonAchtung(&gv_, 3), 1);  // not ON: no clip
  AfterAchtungLogic(&gv_);
  NotifyDesc d = only_descriptor();
  EXPECT_EQ(d.ch, 250);
  EXPECT_STREQ(d.msg, "Switch 2 off %d%");
  ASSERT_EQ(d.vids_cnt, 2);
  EXPECT_EQ(d.vids[0].ch, 1);
  EXPECT_EQ(d.vids[1].ch, 2);
  // Without a pending alarm a general event starts no clip.
  BeforeAchtungLogic(&gv_);
  EXPECT_EQ(VidsCommonAchtung(&gv_, 0), 0);
  AfterAchtungLogic(&gv_);
  EXPECT_TRUE(names(".dsc").empty());
}

// A clip whose file cannot be created is given up when its countdown ends;
// the camera's next alarm gets its clip.
TEST_F(ClipFlow, ClipThatCannotBeCreatedDoesNotBlockTheCamera) {
  motion(0);
  NotifyDesc d = only_descriptor();
  ASSERT_EQ(d.vids_cnt, 1);
  std::string base(d.vids[0].name);
  base.resize(base.size() - 4);
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);  // the name is taken
  save(frame(0, 100, true, 1));
  save(frame(0, 100, true, 1));
  CloseVids(&gv_, 0);
  // The countdown ends with no file created; the clip is dropped without a wake.
  AfterSaveGOPData(&gv_);
  EXPECT_EQ(wakes_, 0);
  rmdir(base.c_str());

  // The same camera gets a new clip, so the failed one no longer holds it.
  motion(0, "later");
  d = only_descriptor();
  ASSERT_EQ(d.vids_cnt, 1);
  save(frame(0, 100, true, 2));
  CloseVids(&gv_, 0);
  AfterSaveGOPData(&gv_);
  EXPECT_EQ(wakes_, 1);
  // Header 2048, one 100-byte frame behind its 8-byte chunk header, and idx1 of 8 plus 16.
  EXPECT_EQ(slurp(d.vids[0].name).size(), 2048u + 8 + 100 + 8 + 16);
}

TEST_F(ClipFlow, DescriptorThatCannotBeWrittenAssignsNoClips) {
  // The directory does not exist, so the descriptor cannot be written; no clip is assigned and
  // nothing wakes.
  gv_.clip_dir = dir_ + "missing/";
  motion(0);
  EXPECT_TRUE(gv_.clips[0].base.empty());
  EXPECT_EQ(wakes_, 0);
}

// A disc that fills while a clip is written: the clip ends with the frames
// it has (or goes when not even one fits); the run goes on.
TEST_F(ClipFlow, FullDiscEndsTheClipCleanly) {
  struct Case {
    rlim_t limit;
    bool clip_kept;
  } cases[] = {{4000, true}, {2900, false}};
  for (const Case& c : cases) {
    motion(0);
    NotifyDesc d = only_descriptor();
    ASSERT_EQ(d.vids_cnt, 1);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ is ignored so that a write past RLIMIT_FSIZE fails with an error instead of ending
    // the process; both are restored after the round.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = c.limit;
    // 4000 bytes hold the header and the first frame (3058 bytes) but not the 3000-byte frame;
    // 2900 does not hold even the first frame.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    BeforeSaveGOPData(&gv_, nullptr);
    save(frame(0, 1001, true, 1));
    save(frame(0, 3000, false, 2));
    save(frame(0, 10, false, 3));
    AfterSaveGOPData(&gv_);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    CloseVids(&gv_, 0);
    EXPECT_TRUE(gv_.clips[0].base.empty());
    std::string base(d.vids[0].name);
    base.resize(base.size() - 4);
    // Neither outcome leaves a partial file under the clip name without its four-character
    // extension.
    EXPECT_NE(access(base.c_str(), F_OK), 0) << "no partial file under the base name";
    if (c.clip_kept) {
      EXPECT_EQ(wakes_, 1);
      std::vector<uint8_t> v = slurp(d.vids[0].name);
      // One frame is kept: header, the key frame padded to 1002 behind its chunk header, and idx1
      // with one entry.
      ASSERT_EQ(v.size(), 2048u + 8 + 1002 + 8 + 16);
      EXPECT_EQ(u32(v, 48), 1u);  // total frames
      EXPECT_EQ(u32(v, 4), v.size() - 8);
      unlink(d.vids[0].name);
    } else {
      EXPECT_NE(access(d.vids[0].name, F_OK), 0);
    }
    wakes_ = 0;
  }
  // The next clip is written whole.
  motion(0);
  NotifyDesc d = only_descriptor();
  save(frame(0, 3000, true, 4));
  CloseVids(&gv_, 0);
  // Once the limit is restored, a 3000-byte key frame is written in full.
  EXPECT_EQ(slurp(d.vids[0].name).size(), 2048u + 8 + 3000 + 8 + 16);
}

TEST_F(ClipFlow, PayloadOutsideTheArenaIsNotRead) {
  motion(0);
  NotifyDesc d = only_descriptor();
  HubMessage m = frame(0, 100, true, 1);
  // The 100-byte payload would end 50 bytes past the segment's end.
  m.offset = static_cast<int32_t>(segment_.size()) - 50;
  save(m);
  // A second placement near the start of the segment; both placements are refused.
  m.offset = 16;
  save(m);
  CloseVids(&gv_, 0);
  // With no frame accepted, no clip file appears.
  EXPECT_NE(access(d.vids[0].name, F_OK), 0);
}

}  // namespace
