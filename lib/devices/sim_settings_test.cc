/*
 * Tests the shared settings parser and loader. parse() runs sim_settings_parse with a handler that
 * records every key and value, refuses the value of "bad" and does not know keys that begin with
 * "odd". LineSyntax runs each case in both comment styles and expects the same messages from each.
 * LoadKeepsAtMostTheLimit checks cutting around kSimSettingsMaxBytes and the ENOENT from a missing
 * file.
 */
#include "lib/devices/sim_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace dv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The lines a handler saw and the messages of the refused ones. The handler
// refuses the value of key "bad" and does not know keys that begin with "odd".
struct Parsed {
  Pairs seen;
  std::vector<std::string> errors;
  std::vector<SimSettingsError::Kind> kinds;
  // The parser's return value, checked against the number of messages.
  int refused = 0;
};

Parsed parse(std::string_view text, SimComments comments) {
  Parsed p;
  std::vector<SimSettingsError> errors;
  p.refused = sim_settings_parse(
      text, comments,
      [&p](std::string_view key, std::string_view value) {
        p.seen.emplace_back(key, value);
        if (key == "bad") return SimKey::kBadValue;
        // substr(0, 3) on a shorter key just returns the whole key. std::string("odd\0", 4) still
        // begins with "odd", so it counts as unknown.
        if (key.substr(0, 3) == "odd") return SimKey::kUnknown;
        return SimKey::kTaken;
      },
      &errors);
  for (const SimSettingsError& e : errors) {
    p.errors.push_back(e.text);
    p.kinds.push_back(e.kind);
  }
  return p;
}

struct LineCase {
  const char* what;
  std::string text;
  Pairs whole_line;  // what the handler sees with SimComments::kWholeLine
  Pairs anywhere;    // ... and with SimComments::kAnywhere
  std::vector<std::string> errors;
};

TEST(SimSettings, LineSyntax) {
  const std::string long_value(45, 'v');
  // "=x" reaches the handler with an empty key instead of being refused, since the parser itself
  // does not check keys.
  const LineCase cases[] = {
      {"blanks around key and value, CRLF, no final newline",
       " a = 1 \r\n\tb\t=2\r\nc=3",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {}},
      {"comment lines and empty lines", "# x=1\n   # y=2\n\n \r\n", {}, {}, {}},
      {"a '#' after the start of a line",
       "file=clips/#1.y4m\nk=v # note\n",
       {{"file", "clips/#1.y4m"}, {"k", "v # note"}},
       {{"file", "clips/"}, {"k", "v"}},
       {}},
      {"only the first '=' splits",
       "k==v=w\n=x\n",
       {{"k", "=v=w"}, {"", "x"}},
       {{"k", "=v=w"}, {"", "x"}},
       {}},
      {"an empty value", "k=\n", {{"k", ""}}, {{"k", ""}}, {}},
      {"refused lines are counted from 1 with comments and empty lines",
       "# head\n\nnovalue\nbad=7\nodd=1\nok=1\n",
       {{"bad", "7"}, {"odd", "1"}, {"ok", "1"}},
       {{"bad", "7"}, {"odd", "1"}, {"ok", "1"}},
       {"line 3: expected key=value, got 'novalue'", "line 4: bad value '7' for bad",
        "line 5: unknown key 'odd'"}},
      {"outside text is made printable and cut",
       "bad=\x01\xff\x7f\nodd" + std::string(1, '\0') + "=1\nbad=" + long_value + "\n",
       {{"bad", "\x01\xff\x7f"}, {std::string("odd\0", 4), "1"}, {"bad", long_value}},
       {{"bad", "\x01\xff\x7f"}, {std::string("odd\0", 4), "1"}, {"bad", long_value}},
       {"line 1: bad value '" + std::string(3, '?') + "' for bad", "line 2: unknown key 'odd?'",
        "line 3: bad value '" + std::string(40, 'v') + "...' for bad"}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed whole = parse(c.text, SimComments::kWholeLine);
    EXPECT_EQ(whole.seen, c.whole_line);
    EXPECT_EQ(whole.errors, c.errors);
    // The refused count is checked only on the whole-line run.
    EXPECT_EQ(whole.refused, static_cast<int>(c.errors.size()));
    const Parsed anywhere = parse(c.text, SimComments::kAnywhere);
    EXPECT_EQ(anywhere.seen, c.anywhere);
    EXPECT_EQ(anywhere.errors, c.errors);
  }
}

TEST(SimSettings, ErrorKinds) {
  const Parsed p = parse("x\nbad=1\nodd=1\n", SimComments::kWholeLine);
  EXPECT_EQ(p.kinds, (std::vector<SimSettingsError::Kind>{SimSettingsError::kNoEquals,
                                                          SimSettingsError::kBadValue,
                                                          SimSettingsError::kUnknownKey}));
}

TEST(SimSettings, LoadKeepsAtMostTheLimit) {
  // mkdtemp rewrites the name in place, so it needs a writable array.
  char dir[] = "/tmp/sim_settings_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/settings";
  // The sizes cover empty, small, exactly the limit, one byte over (cut) and far over.
  for (size_t size : {size_t{0}, size_t{10}, kSimSettingsMaxBytes, kSimSettingsMaxBytes + 1,
                      3 * kSimSettingsMaxBytes}) {
    SCOPED_TRACE(size);
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
    // text and cut are set to values the load must overwrite, so a load that leaves them alone
    // fails.
    std::string text = "old";
    bool cut = true;
    ASSERT_TRUE(sim_settings_load(path, &text, &cut));
    EXPECT_EQ(cut, size > kSimSettingsMaxBytes);
    EXPECT_EQ(text, std::string(std::min(size, kSimSettingsMaxBytes), 'k'));
  }
  ::unlink(path.c_str());
  std::string text;
  bool cut = false;
  errno = 0;
  // The file was removed just before, so open fails and sim_settings_load returns false with errno
  // left at ENOENT.
  EXPECT_FALSE(sim_settings_load(path, &text, &cut));
  EXPECT_EQ(errno, ENOENT);
  ::rmdir(dir);
}

}  // namespace
}  // namespace dv
