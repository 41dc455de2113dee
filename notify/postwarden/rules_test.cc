/*
 * Tests postwarden's rules against INI text held in memory. The config tests build a store through
 * Ini, load a Config and check defaults, masks and corrected values. The classify test walks a
 * table of streams with mail_video on and off. The timer tests fix the zone to UTC, so the hours
 * and weekdays of the fixed epoch times below come out the same on any host.
 */
#include "notify/postwarden/rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace pw {
namespace {

// A store over an INI text (kept alive by the caller).
struct Ini {
  // Holds the bytes the store reads, so it has to outlive h; the destructor closes h before this
  // string goes.
  std::string lines;
  ConfigHandle* h = nullptr;
  explicit Ini(const std::string& text) {
    // The store's line list: each line NUL-terminated, closed by an empty one.
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      // Empty lines are skipped because an empty entry inside the list would close it early; "[
      // common ]\n" becomes "[ common ]\0\0".
      if (!line.empty()) lines += line + '\0';
      pos = end + 1;
    }
    lines += '\0';
    h = ConfigOpenMem(lines.data(), static_cast<int32_t>(lines.size()));
  }
  ~Ini() { ConfigClose(h); }
};

// The Ini dies when this returns, which is fine because Config keeps its texts in its own
// std::string members.
Config load(const std::string& text) {
  Ini ini(text);
  Config c;
  load_config(ini.h, &c);
  return c;
}

// A section with no keys makes every key take its fallback.
TEST(Config, MissingKeysTakeTheirDefaults) {
  Config c = load("[ common ]\n");
  EXPECT_EQ(c.subject_template, "(none)");
  EXPECT_EQ(c.charset, "utf-8");
  EXPECT_EQ(c.video_stream_dir, "/mnt/disc/tmp/");
  EXPECT_EQ(c.rs_drep, 254);         // where serialalarm posts
  EXPECT_EQ(c.source_drep[0], 128);  // where camtap posts camera 0's motion
  EXPECT_EQ(c.source_drep[3], 131);
  EXPECT_EQ(c.source_drep[4], 145);
  EXPECT_EQ(c.source_drep[5], 146);
  EXPECT_FALSE(c.notify_move);
  EXPECT_EQ(c.day_mask, 0);  // no day named, no timed report
  EXPECT_EQ(c.hour_mask, 0u);
  EXPECT_EQ(c.im_host, "");
}

TEST(Config, ValuesMasksAndBodyLineFeeds) {
  Config c = load(
      "[ common ]\ndeviceid = 'cam'\n"
      "[ smtp_mail ]\nbody_template = 'a\\nb'\nh8 = 1\nh9 = 7\nd0 = 1\nd1 = 0\nd2 = 0\nd3 = 0\nd4 "
      "= 0\nd5 = 0\nd6 = 1\n"
      "video_stream_dir = '/mnt/disc/clips'\nnotify_move = 1\n"
      "[ rsconfig ]\ndrep = 200\n"
      "[ stream_1 ]\ndrep = 140\nname = 'Yard'\nON = 1\n"
      "[ im ]\nim_host = '127.0.0.1'\nim_port = 7000\n");
  EXPECT_EQ(c.deviceid, "cam");
  // The INI text holds a backslash and an 'n'; the expectation shows that pair loaded as a blank
  // followed by a line feed.
  EXPECT_EQ(c.body_template, "a \nb");
  // Keys h8 and h9 set bits 8 and 9; d0 and d6 set give 0x01 | 0x40 = 0x41, and d1..d5 = 0 stay
  // clear.
  EXPECT_EQ(c.hour_mask, (1u << 8) | (1u << 9));
  EXPECT_EQ(c.day_mask, 0x41);
  // A missing trailing '/' is added.
  EXPECT_EQ(c.video_stream_dir, "/mnt/disc/clips/");
  EXPECT_EQ(c.rs_drep, 200);
  EXPECT_EQ(c.source_drep[1], 140);
  EXPECT_EQ(c.source_name[1], "Yard");
  EXPECT_TRUE(c.camera_on[1]);
  EXPECT_FALSE(c.camera_on[0]);
  EXPECT_EQ(c.im_port, 7000);
  // A directory that does not start with '/' is refused and the default is kept.
  EXPECT_EQ(load("[ smtp_mail ]\nvideo_stream_dir = 'rel/clips'\n").video_stream_dir,
            "/mnt/disc/tmp/");
}

// Only a line starting with "root" counts, so the comment and the admin line are passed over; the
// field ends at the next ':', and the second case shows a trailing "\r" removed.
TEST(Config, SenderIsTheSecondFieldOfTheRootLine) {
  EXPECT_EQ(sender_from_revaliases("# x\nadmin:a@b:h\nroot:rec@example.com:mail:25\n"),
            "rec@example.com");
  EXPECT_EQ(sender_from_revaliases("root:only\r\n"), "only");
  EXPECT_EQ(sender_from_revaliases("nobody:x\n"), "");
}

TEST(Classify, StreamsComparedAsBytesSerialFirst) {
  Config c;
  c.rs_drep = 254;
  for (int i = 0; i < kSourceCount; ++i) c.source_drep[i] = 128 + i;
  // The system stream is matched before the sources, so source 2 is never reached.
  c.source_drep[2] = -1;  // compared as a byte: 255, but the system stream wins
  c.notify_move = c.notify_event = c.notify_by_rs = true;
  c.im_notify_move = true;
  c.move_sensor = "motion";
  c.rs_sensor = "input";
  c.system_event = "sys";
  c.source_name[1] = "Yard";
  struct Case {
    int stream;
    bool immediate;
    bool mail_video;
    EventKind kind;
    int source;
    bool mail;
    bool im;
  } cases[] = {
      {254, true, false, EventKind::kSerial, -1, true, false},
      {254, true, true, EventKind::kSerial, -1, false, false},  // mail follows from the clips
      {254, false, true, EventKind::kSerial, -1, true, false},  // the descriptor's mail
      {255, true, true, EventKind::kSystem, -1, true, false},
      {129, true, false, EventKind::kMotion, 1, true, true},
      {129, true, true, EventKind::kMotion, 1, false, true},
      {129 + 256, true, false, EventKind::kMotion, 1, true, true},
      {7, true, false, EventKind::kNone, -1, false, false},
  };
  // 254 as a notice with mail_video set gets no mail, but the descriptor's mail is sent; 129 + 256
  // = 385 still matches source 1 because only the low byte is compared; 7 matches nothing.
  for (const Case& k : cases) {
    c.mail_video = k.mail_video;
    Event e = classify(c, k.stream, k.immediate);
    EXPECT_EQ(e.kind, k.kind) << k.stream;
    EXPECT_EQ(e.source, k.source) << k.stream;
    EXPECT_EQ(e.mail, k.mail) << k.stream << " " << k.mail_video;
    EXPECT_EQ(e.im, k.im) << k.stream;
  }
  c.mail_video = false;
  EXPECT_EQ(classify(c, 129, true).source_name, "Yard");
  EXPECT_EQ(classify(c, 129, true).description, "motion");
  // A serial stream that is also the system stream takes system texts as
  // serial alarms.
  c.rs_drep = -1;
  // rs_drep -1 compares as 255, and the serial stream is checked before the system stream, so 255
  // is taken as serial.
  EXPECT_EQ(classify(c, 255, true).kind, EventKind::kSerial);
}

class Timer : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the new TZ take effect, so local time equals UTC for the times below.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Sunday 2026-01-04 00:00:00 UTC.
constexpr time_t kSunday = 1767484800;
constexpr time_t kHour = 3600;

TEST_F(Timer, FirstNoticeOfEachSelectedHourOnly) {
  TimerClock t;
  uint32_t hours = (1u << 8) | (1u << 9);
  t.start(kSunday + 8 * kHour + 100);  // starts inside 08:00: no notification for it
  EXPECT_FALSE(t.tick(kSunday + 8 * kHour + 200, hours, 0x7F));
  // 09:00 begins a selected hour; five seconds later it is the same hour, 10:00 is not selected,
  // and 32 hours after Sunday midnight is Monday 08:00.
  EXPECT_TRUE(t.tick(kSunday + 9 * kHour, hours, 0x7F));
  EXPECT_FALSE(t.tick(kSunday + 9 * kHour + 5, hours, 0x7F));
  EXPECT_FALSE(t.tick(kSunday + 10 * kHour, hours, 0x7F));
  EXPECT_TRUE(t.tick(kSunday + 32 * kHour, hours, 0x7F));  // Monday 08:00
}

TEST_F(Timer, DayMaskSundayIsD6MondayIsD0) {
  uint32_t hours = 1u << 8;
  struct Case {
    uint8_t days;
    time_t day;
    bool fires;
  } cases[] = {
      {0x40, kSunday, true},
      {0x40, kSunday + 24 * kHour, false},
      {0x01, kSunday + 24 * kHour, true},
      {0x01, kSunday, false},
  };
  // Each case uses a fresh clock started at midnight and ticked at 08:00 of that same day.
  for (const Case& c : cases) {
    TimerClock t;
    t.start(c.day);
    EXPECT_EQ(t.tick(c.day + 8 * kHour, hours, c.days), c.fires) << int(c.days) << " " << c.day;
  }
  // Weekday 0 (Sunday): (0 + 6) % 7 = 6, bit 0x40; weekday 1: 7 % 7 = 0, bit 0x01.
  EXPECT_EQ(day_bit(0), 0x40);
  EXPECT_EQ(day_bit(1), 0x01);
}

}  // namespace
}  // namespace pw
