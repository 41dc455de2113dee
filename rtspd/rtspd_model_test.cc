#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "rtspd/camera_paths.h"
#include "rtspd/frame_feed.h"
#include "rtspd/interleaved_queue.h"

namespace dv::rtsp {
namespace {

TEST(CameraPaths, EscapeAndUnescape) {
  EXPECT_EQ(path_escape("Front door/1%"), "Front%20door%2F1%25");
  EXPECT_EQ(path_escape("Caf\xc3\xa9-A_b.~"), "Caf%C3%A9-A_b.~");
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  const Case cases[] = {
      {"Front%20door", true, "Front door"},
      {"caf%c3%a9", true, "caf\xc3\xa9"},
      {"a%2", false, ""},
      {"a%", false, ""},
      {"a%zz", false, ""},
      {"a%00b", false, ""},
      {"a%2Fb", false, ""},
      {"a%0Ab", false, ""},
      {"a\x01", false, ""},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(path_unescape(c.in, &out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(CameraPaths, AliasesOnlyWhereUnambiguous) {
  EXPECT_EQ(camera_alias_path("Front door"), "/Front%20door");
  for (const char* bad : {"", "  ", "a/b", "CAMERA2", "camera0", "camera4", "x\ny"}) {
    EXPECT_EQ(camera_alias_path(bad), "") << bad;
  }
  EXPECT_EQ(camera_alias_path("camera5"), "/camera5");
  auto m = mount_paths({{0, "Gate"}, {1, "Yard"}, {2, "Yard"}, {3, "camera1"}});
  std::vector<std::string> paths;
  for (const auto& p : m) paths.push_back(std::to_string(p.camera) + p.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"0/camera0", "1/camera1", "2/camera2", "3/camera3",
                                             "3/camera4", "0/Gate"}));
}

TEST(CameraPaths, RequestPathsFindTheirCamera) {
  // Cameras are numbered 0..3 in the paths too; camera 2 is off here.
  auto m = mount_paths({{0, "Front door"}, {1, "Camera 5"}, {3, "Back"}});
  struct Case {
    const char* path;
    int camera;
  };
  const Case cases[] = {
      {"/camera0", 0},
      {"/camera0/", 0},
      {"/camera0/stream=0", 0},
      {"/camera1", 1},
      {"/camera2", -1},
      {"/camera3/stream=1", 3},
      {"/camera4", 3},  // the old path of the fourth camera
      {"/camera4/stream=0", 3},
      {"/camera00", -1},
      {"/camera10", -1},
      {"/camera", -1},
      {"/Front%20door", 0},
      {"/Front door", 0},
      {"/Front%20door/stream=0", 0},
      {"/Camera%205", 1},
      {"/Back", 3},
      {"/back", -1},
      {"/Front%2Fdoor", -1},
      {"/Front%2", -1},
      {"", -1},
      {"/", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(camera_of_path(c.path, m), c.camera) << c.path;
}

TEST(FrameClock, FollowsTimeCodesAndNeverRunsBack) {
  FrameClock clock;
  // gop_time, time_code, group start -> expected ms relative to 1000 s.
  struct Step {
    uint32_t gop;
    uint16_t code;
    bool start;
    int64_t want;
  };
  const Step steps[] = {
      {1000, 0, true, 0},
      {1000, 160, false, 160},
      {1000, 320, false, 320},
      // Next group: gop_time says the same second, so one step later.
      {1000, 0, true, 480},
      {1000, 160, false, 640},
      // A group that began in a later second starts there.
      {1003, 0, true, 3000},
      {1003, 170, false, 3170},
      // A gop_time earlier than the last frame (a clock step back): still on.
      {990, 0, true, 3340},
      {990, 100, false, 3440},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(clock.stamp_ms(s.gop, s.code, s.start) - 1000000, s.want) << s.gop << "/" << s.code;
  }
}

// A smaller time code is a wrap of a long group only within the same
// gop_time and over a plausible step; a group whose first frame was lost
// (dropped by the hub, overrun in the arena) starts there instead of 65.5 s
// later.
TEST(FrameClock, SmallerTimeCodeWrapsOrStartsAGroup) {
  struct Frame {
    uint32_t gop;
    uint16_t code;
    bool start;
  };
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    int64_t want;  // ms of the last frame, relative to 10 s
  };
  const Case cases[] = {
      {"a wrap within a long group", {{10, 0, true}, {10, 65000, false}, {10, 464, false}},
       65536 + 464},
      {"a lost start, the next group in a later second",
       {{10, 0, true}, {10, 160, false}, {10, 320, false}, {11, 160, false}}, 1000 + 160},
      {"a lost start, the next group in the same second",
       {{10, 0, true}, {10, 160, false}, {10, 320, false}, {10, 160, false}}, 480 + 160},
      {"a lost start after a long group (a wrap's codes, a new gop_time)",
       {{10, 0, true}, {10, 64960, false}, {10, 65000, false}, {76, 40, false}}, 66000 + 40},
      {"a lost start, a whole group missed in between",
       {{10, 0, true}, {10, 320, false}, {13, 80, false}}, 3000 + 80},
      {"the frame after a lost start runs on within its group",
       {{10, 0, true}, {10, 320, false}, {11, 160, false}, {11, 200, false}}, 1000 + 200},
      {"a smaller code with a far step is no wrap",
       {{10, 0, true}, {10, 30000, false}, {10, 40, false}}, 30000 + 30000 + 40},
  };
  for (const Case& c : cases) {
    FrameClock clock;
    int64_t got = 0;
    for (const Frame& f : c.frames) got = clock.stamp_ms(f.gop, f.code, f.start);
    EXPECT_EQ(got - 10000, c.want) << c.what;
  }
}

TEST(Mp4vConfig, TakesHeadersBeforeThePicture) {
  const uint8_t key[] = {0, 0, 1, 0, 0, 0, 1, 0x20, 0x08, 0x88, 0, 0, 1, 0xB6, 0x10, 0x20};
  EXPECT_EQ(mp4v_config(key, sizeof key).size(), 10u);
  const uint8_t vos[] = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6};
  EXPECT_EQ(mp4v_config(vos, sizeof vos).size(), 5u);
  const uint8_t predicted[] = {0, 0, 1, 0xB6, 0x50, 0x20};
  EXPECT_TRUE(mp4v_config(predicted, sizeof predicted).empty());
  const uint8_t no_picture[] = {0, 0, 1, 0x20, 0x08, 0x88};
  EXPECT_TRUE(mp4v_config(no_picture, sizeof no_picture).empty());
  EXPECT_TRUE(mp4v_config(key, 3).empty());
  EXPECT_TRUE(mp4v_config(nullptr, 0).empty());
}

TEST(JpegWhole, NeedsBothMarkers) {
  const uint8_t whole[] = {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xD9};
  const uint8_t cut[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  EXPECT_TRUE(jpeg_whole(whole, sizeof whole));
  EXPECT_FALSE(jpeg_whole(cut, sizeof cut));
  EXPECT_FALSE(jpeg_whole(whole, 2));
}

TEST(JpegSize, ReadsTheFrameHeaderWithinBounds) {
  // SOI, APP0 (4 bytes), SOF0 704x288.
  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46, 0xFF, 0xC0, 0x00,
                          0x0B, 0x08, 0x01, 0x20, 0x02, 0xC0, 0x01, 0x01, 0x11, 0x00};
  int w = 0, h = 0;
  ASSERT_TRUE(jpeg_size(jpeg, sizeof jpeg, &w, &h));
  EXPECT_EQ(w, 704);
  EXPECT_EQ(h, 288);
  for (size_t cut : {size_t{0}, size_t{5}, size_t{12}, size_t{16}}) {
    EXPECT_FALSE(jpeg_size(jpeg, cut, &w, &h)) << cut;
  }
  uint8_t huge_len[sizeof jpeg];
  std::copy(std::begin(jpeg), std::end(jpeg), huge_len);
  huge_len[4] = 0xFF;  // APP0 claims more than there is
  EXPECT_FALSE(jpeg_size(huge_len, sizeof huge_len, &w, &h));
}

TEST(JpegStandardHuffman, OnlyTheAnnexKTablesGoAsRtpJpeg) {
  auto dht = [](uint8_t cls_id, std::vector<uint8_t> counts) {
    size_t values = 0;
    for (uint8_t c : counts) values += c;
    const size_t len = 2 + 1 + 16 + values;
    std::vector<uint8_t> out = {0xFF, 0xC4, static_cast<uint8_t>(len >> 8),
                                static_cast<uint8_t>(len & 0xFF), cls_id};
    out.insert(out.end(), counts.begin(), counts.end());
    out.resize(out.size() + values, 0);
    return out;
  };
  const std::vector<uint8_t> luma_dc = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> chroma_dc = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
  auto jpeg = [&](std::vector<std::vector<uint8_t>> segments) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    for (auto& s : segments) out.insert(out.end(), s.begin(), s.end());
    const uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x02};
    out.insert(out.end(), std::begin(sos), std::end(sos));
    return out;
  };
  auto standard = jpeg({dht(0x00, luma_dc), dht(0x01, chroma_dc)});
  EXPECT_TRUE(jpeg_standard_huffman(standard.data(), standard.size()));
  // Luminance tables reused for chrominance, as some coders do.
  auto reused = jpeg({dht(0x00, luma_dc), dht(0x01, luma_dc)});
  EXPECT_FALSE(jpeg_standard_huffman(reused.data(), reused.size()));
  auto none = jpeg({});
  EXPECT_TRUE(jpeg_standard_huffman(none.data(), none.size()));
  // A segment cut short, or no scan at all.
  EXPECT_FALSE(jpeg_standard_huffman(standard.data(), 30));
  EXPECT_FALSE(jpeg_standard_huffman(standard.data(), standard.size() - 4));
}

TEST(FeedGate, StartsAtAKeyFrameAndSkipsToTheNextAfterALoss) {
  FeedGate g;
  using A = FeedGate::Action;
  // key frame?, queued bytes (limit 100) -> action
  struct Step {
    bool key;
    uint64_t queued;
    A want;
  };
  const Step steps[] = {
      {false, 0, A::kDrop},  // joined mid-group: waits, not counted as a loss
      {true, 0, A::kPush},   {false, 50, A::kPush}, {false, 150, A::kDrop},
      {false, 0, A::kDrop},   // room again, but this frame refers to the lost one
      {true, 150, A::kDrop},  // still behind at the key frame
      {true, 10, A::kPush},  {false, 10, A::kPush},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(g.decide(steps[i].key, steps[i].queued, 100), steps[i].want) << i;
  }
  EXPECT_EQ(g.pushed(), 4u);
  EXPECT_EQ(g.dropped(), 3u);
}

// An RTP packet (no sources, no extension) with the given marker and payload.
std::vector<uint8_t> rtp(uint16_t seq, bool marker, std::vector<uint8_t> payload) {
  std::vector<uint8_t> p = {0x80,
                            static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            0,
                            0,
                            0,
                            0,
                            1,
                            2,
                            3,
                            4};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

const std::vector<uint8_t> kIntra = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10, 0x55};  // VOS, I-VOP
const std::vector<uint8_t> kInter = {0, 0, 1, 0xB6, 0x50, 0x55};                    // P-VOP
const std::vector<uint8_t> kMiddle = {0x12, 0x34, 0x56, 0x78};  // cut from a frame's middle

// The sequence numbers of the RTP packets in a run of interleaved units.
std::vector<int> seqs_of(const InterleavedQueue& q) {
  std::vector<int> out;
  const uint8_t* p = q.data();
  size_t left = q.pending();
  while (left >= 4) {
    EXPECT_EQ(p[0], '$');
    const size_t n = static_cast<size_t>(p[2]) << 8 | p[3];
    EXPECT_LE(4 + n, left);
    out.push_back(p[4 + 2] << 8 | p[4 + 3]);
    p += 4 + n;
    left -= 4 + n;
  }
  EXPECT_EQ(left, 0u);
  return out;
}

TEST(InterleavedQueue, Mp4vKeyFramesByTheirPictureCodingType) {
  EXPECT_TRUE(mp4v_starts_key_frame(kIntra.data(), kIntra.size()));
  EXPECT_FALSE(mp4v_starts_key_frame(kInter.data(), kInter.size()));
  EXPECT_FALSE(mp4v_starts_key_frame(kIntra.data(), 8));  // no picture start in reach
  EXPECT_FALSE(mp4v_starts_key_frame(kMiddle.data(), kMiddle.size()));
}

TEST(InterleavedQueue, AJoiningClientStartsAtAWholeKeyFrame) {
  using P = InterleavedQueue::Packet;
  InterleavedQueue q(false, 1 << 20);
  const std::vector<uint8_t> report = {0x80, 200, 0, 6, 1, 2, 3, 4};
  // Middle and end of a frame, a whole P-frame, a report: nothing yet.
  int seq = 1;
  for (auto [marker, payload] :
       {std::pair{false, kMiddle}, {true, kMiddle}, {false, kInter}, {true, kMiddle}}) {
    auto p = rtp(seq++, marker, payload);
    q.add(0, P::kPicture, p.data(), p.size());
  }
  q.add(1, P::kOther, report.data(), report.size());
  EXPECT_EQ(q.pending(), 0u);
  // The key frame in two packets, then a report and a P-frame.
  for (auto [marker, payload] : {std::pair{false, kIntra}, {true, kMiddle}}) {
    auto p = rtp(seq++, marker, payload);
    q.add(0, P::kPicture, p.data(), p.size());
  }
  q.add(1, P::kOther, report.data(), report.size());
  auto p = rtp(seq++, true, kInter);
  q.add(0, P::kPicture, p.data(), p.size());
  EXPECT_EQ(seqs_of(q), (std::vector<int>{5, 6, 6 /* the report's bytes 2..3 */, 7}));
  EXPECT_EQ(q.data()[1], 0);
  EXPECT_EQ(q.frames_sent(), 2u);
}

TEST(InterleavedQueue, ABehindClientLosesWholeFramesUpToTheNextKeyFrame) {
  using P = InterleavedQueue::Packet;
  const size_t unit = 4 + 12 + kInter.size();
  InterleavedQueue q(false, 4 + 12 + kIntra.size() + 2 * unit);
  int seq = 0;
  auto frame = [&](const std::vector<uint8_t>& first, int packets) {
    for (int i = 0; i < packets; ++i) {
      auto p = rtp(seq++, i + 1 == packets, i == 0 ? first : kInter);
      q.add(0, P::kPicture, p.data(), p.size());
    }
  };
  frame(kIntra, 1);
  frame(kInter, 1);
  frame(kInter, 1);                // now exactly at the limit
  frame(kInter, 3);                // begun at the limit: goes whole, beyond it
  frame(kInter, 1);                // behind: dropped
  q.consumed(q.pending() - unit);  // the reader catches up
  frame(kInter, 1);                // refers to a dropped one: dropped
  frame(kIntra, 2);                // the next key frame goes
  EXPECT_EQ(seqs_of(q), (std::vector<int>{5, 8, 9}));
  EXPECT_EQ(q.frames_sent(), 5u);
  EXPECT_EQ(q.frames_dropped(), 2u);
}

TEST(InterleavedQueue, PacketsFilledInPlaceAreKeptOrLeftOutWhole) {
  using P = InterleavedQueue::Packet;
  InterleavedQueue q(false, 1 << 20);
  auto put = [&](const std::vector<uint8_t>& p, P kind) {
    uint8_t* room = q.begin_add(0, p.size());
    ASSERT_NE(room, nullptr);
    std::memcpy(room, p.data(), p.size());
    q.end_add(kind);
  };
  put(rtp(1, true, kInter), P::kPicture);  // no key frame yet: left out
  EXPECT_EQ(q.pending(), 0u);
  // A unit begun and never ended is given up by the next one.
  ASSERT_NE(q.begin_add(0, 40), nullptr);
  put(rtp(2, true, kIntra), P::kPicture);
  EXPECT_EQ(q.begin_add(0, 0x10000), nullptr);  // longer than a unit can say
  q.end_add(P::kPicture);                       // nothing begun: nothing happens
  put(rtp(3, true, kInter), P::kPicture);
  EXPECT_EQ(seqs_of(q), (std::vector<int>{2, 3}));
  EXPECT_EQ(q.rest_of_unit(), 0u);
  // Emptied while a unit is begun (the client has gone): it goes too.
  ASSERT_NE(q.begin_add(0, 40), nullptr);
  q.clear();
  q.end_add(P::kPicture);
  EXPECT_EQ(q.pending(), 0u);
}

TEST(InterleavedQueue, TellsWhatIsLeftOfTheUnitUnderWay) {
  using P = InterleavedQueue::Packet;
  InterleavedQueue q(true, 1 << 20);
  const std::vector<uint8_t> jpeg_first = {0, 0, 0, 0, 1, 2, 3, 4};  // fragment offset 0
  auto a = rtp(1, false, jpeg_first), b = rtp(2, true, {0, 0, 0, 8, 9, 9});
  q.add(7, P::kPicture, a.data(), a.size());
  q.add(7, P::kPicture, b.data(), b.size());
  EXPECT_EQ(q.rest_of_unit(), 0u);
  q.consumed(3);
  EXPECT_EQ(q.rest_of_unit(), 4 + a.size() - 3);
  q.consumed(4 + a.size() - 3);
  EXPECT_EQ(q.rest_of_unit(), 0u);
  q.consumed(5);
  EXPECT_EQ(q.rest_of_unit(), 4 + b.size() - 5);
  q.consumed(100);
  EXPECT_EQ(q.pending(), 0u);
  EXPECT_EQ(q.rest_of_unit(), 0u);
}

}  // namespace
}  // namespace dv::rtsp
