/*
 * Checks the settings table against the rules the programs apply: how apply turns a value read
 * from a file into the value used, how find_key resolves names, that each section has one entry
 * per key, and how section_kind maps each file's section headers to kinds.
 */
#include "lib/settings/settings_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>

namespace {

using dv::cfg::Key;
using dv::cfg::Section;

struct ApplyCase {
  const Key* key;
  int stream;
  int32_t given;
  int32_t used;
};

TEST(SettingsTable, ValuesAsTheProgramsUseThem) {
  // Traced cases: kVideoDrep on stream 2 given 0 is unset by zero, so it takes 128 + 1 x (2 - 0) =
  // 130. On stream 1, 300 lies outside 1..255, and kDefault gives 129. kAudioDrep counts streams
  // from 16, so stream 17 gets 146. kAudioRate 30000 is refused, and apply returns it unchanged.
  const ApplyCase cases[] = {
      {&dv::cfg::kVideoQuant, 0, 1, 2},      {&dv::cfg::kVideoQuant, 0, 40, 30},
      {&dv::cfg::kVideoQuant, 0, 12, 12},    {&dv::cfg::kVideoBitrate, 0, -5, 0},
      {&dv::cfg::kVideoDrep, 2, 0, 130},     {&dv::cfg::kVideoDrep, 1, 300, 129},
      {&dv::cfg::kAudioDrep, 17, 0, 146},    {&dv::cfg::kAudioDrep, 16, 200, 200},
      {&dv::cfg::kVideoDtime, 0, -4, 1},     {&dv::cfg::kVideoFdiv, 0, -2, 1},
      {&dv::cfg::kCommonGop, 0, 0, 75},      {&dv::cfg::kCommonMemsize, 0, 1000, 0x1000000},
      {&dv::cfg::kCamtapStatGops, 0, -1, 0}, {&dv::cfg::kAudioRate, 16, 30000, 30000},
  };
  for (const ApplyCase& c : cases) {
    EXPECT_EQ(c.key->apply(c.given, c.stream), c.used) << c.key->name << " " << c.given;
  }
}

TEST(SettingsTable, FindsKeysIgnoringCaseAndIndexedNames) {
  ASSERT_NE(dv::cfg::find_key(Section::kVideo, "QUANT"), nullptr);
  EXPECT_EQ(dv::cfg::find_key(Section::kVideo, "QUANT"),
            dv::cfg::find_key(Section::kVideo, "quant"));
  EXPECT_NE(dv::cfg::find_key(Section::kTimerDay, "h23"), nullptr);
  EXPECT_EQ(dv::cfg::find_key(Section::kTimerDay, "h24"), nullptr);
  // h01 has a leading zero, and like h24 (past the last index) it must find nothing.
  EXPECT_EQ(dv::cfg::find_key(Section::kTimerDay, "h01"), nullptr);
  EXPECT_NE(dv::cfg::find_key(Section::kRsconfig, "name3"), nullptr);
  EXPECT_EQ(dv::cfg::find_key(Section::kVideo, "widht"), nullptr);
}

TEST(SettingsTable, OneEntryPerKeyAndSection) {
  size_t n = 0;
  const Key* const* keys = dv::cfg::all_keys(&n);
  std::set<std::pair<int, std::string>> seen;
  for (size_t i = 0; i < n; ++i) {
    std::string name = keys[i]->name;
    // Names are lowered before the set check, so entries that differ only in case count as
    // duplicates, matching find_key, which ignores case.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(seen.insert({static_cast<int>(keys[i]->section), name}).second) << name;
    // Keys unset by zero or carrying a shipped value are skipped. For example, kVideoDval has
    // default 128 against the range 1..125.
    if (keys[i]->type == dv::cfg::Type::kInt && !keys[i]->zero_unset && !keys[i]->shipped) {
      // A number's default lies in its range unless the default means "never".
      EXPECT_TRUE(keys[i]->accepts(keys[i]->def)) << name;
    }
  }
}

TEST(SettingsTable, SectionsByFile) {
  Section s;
  int stream = 0;
  ASSERT_TRUE(dv::cfg::section_kind("/etc/streams.ini", "stream_17", &s, &stream));
  EXPECT_EQ(s, Section::kAudio);
  EXPECT_EQ(stream, 17);
  ASSERT_TRUE(dv::cfg::section_kind("/etc/streams.ini", "stream_200", &s, &stream));
  EXPECT_EQ(s, Section::kText);
  EXPECT_FALSE(dv::cfg::section_kind("/etc/streams.ini", "stream_256", &s, &stream));
  ASSERT_TRUE(dv::cfg::section_kind("/etc/timer.ini", "common", &s, &stream));
  EXPECT_EQ(s, Section::kTimerCommon);
  EXPECT_FALSE(dv::cfg::section_kind("/etc/timer.ini", "camtap", &s, &stream));
}

}  // namespace
