// Loading, look-ups, edits and iteration of the store.
#include "lib/inistore/ini_store.h"

#include <climits>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/inistore/ini_test_util.h"

using initest::list_of;
using initest::make_list;
using initest::open_text;

namespace {

using Lines = std::vector<std::string>;

// Closes a store without committing it.
struct Store {
  // Owns one handle, which may be null when an open failed; the null check keeps the destructor
  // from writing through a null pointer, so an ASSERT_NE right after construction can still return
  // early.
  ConfigHandle* h;
  explicit Store(ConfigHandle* handle) : h(handle) {}
  ~Store() {
    if (h != nullptr) {
      // ConfigClose commits only when the modified flag is set, so clearing it first means a
      // writable test never rewrites its file on the way out.
      h->modified = 0;
      ConfigClose(h);
    }
  }
  // A copy would close the same handle a second time.
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
};

// Fills the buffer with '#' so that a missing NUL would show. A size of 0 still allocates one byte
// so a usable pointer is passed, while ConfigGetStr itself receives 0 and returns 1.
std::string get_str(ConfigHandle* h, const char* section, const char* key, int* rc,
                    int32_t size = 2047) {
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1, '#');
  *rc = ConfigGetStr(h, buf.data(), section, key, size);
  // A failed look-up and an empty value found both give "", so callers must read rc to tell them
  // apart.
  return *rc == 0 ? std::string(buf.data()) : std::string();
}

// --- loading ---------------------------------------------------------------

struct LoadCase {
  // Becomes the test's name, so it must be a valid identifier.
  const char* name;
  // The raw file bytes, NULs included when built with an explicit length.
  std::string content;
  std::string list;  // expected line list, "" for an empty store
};
// Readable test names in CTest.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class IniLoadTest : public testing::TestWithParam<LoadCase> {};

// Opened read-only, so the guard has nothing to commit. The expected size is the list's length
// with its closing NUL, and an empty expected list means a null block and size 0.
TEST_P(IniLoadTest, BuildsTheLineList) {
  const LoadCase& c = GetParam();
  Store s(open_text(c.content, 0));
  ASSERT_NE(s.h, nullptr);
  EXPECT_EQ(list_of(s.h), c.list);
  EXPECT_EQ(ConfigGetSize(s.h), static_cast<int32_t>(c.list.size()));
  if (c.list.empty()) {
    EXPECT_EQ(ConfigGetBuffer(s.h), nullptr);
  }
}

// EmptyFile expects "" (no block at all), but OnlyBlankLines expects make_list({}), the one-NUL
// list: a file with bytes but no kept lines still gets a block. CR and tab are below 33, so they
// strip as trailing blanks, while leading blanks stay. 0xE9, 0xFF and 0x80 are negative as signed
// bytes, so they are trailing blanks, and the all-high second line is dropped. In NulFirst, each
// of the first two lines ends at its leading NUL and is empty, so only "q" survives.
const LoadCase kLoadCases[] = {
    {"EmptyFile", "", ""},
    {"OnlyBlankLines", "\n \n\t\r\n", make_list({})},
    {"PlainLines", "[ a ]\nk = 1\n", make_list({"[ a ]", "k = 1"})},
    {"NoFinalLineFeed", "[ a ]\nk = 1", make_list({"[ a ]", "k = 1"})},
    {"TrailingBlanksAndCr", "k = 1 \t\r\n\r\n  x\r", make_list({"k = 1", "  x"})},
    {"LeadingBlanksKept", "   [ a ]\n\t k=1\n", make_list({"   [ a ]", "\t k=1"})},
    {"HighBytesAreBlanks", "k = v\xe9\xff\x80\n\xc4\xd6\n", make_list({"k = v"})},
    {"NulEndsTheLine", std::string("k = ab\0cd\nz = 1\n", 16), make_list({"k = ab", "z = 1"})},
    {"NulFirst", std::string("\0abc\n\0\nq\0", 9), make_list({"q"})},
    {"NulsOnly", std::string(5, '\0'), make_list({})},
    {"ControlBytes", "\x01\x02k\x03\x1f\n", make_list({"\x01\x02k"})},
};

// The lambda gives each instance the case's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Ini, IniLoadTest, testing::ValuesIn(kLoadCases),
                         [](const testing::TestParamInfo<LoadCase>& i) { return i.param.name; });

// 3 << 20 is 3,145,728 bytes, far longer than any line cap, so load must keep the whole line. Its
// three trailing blanks are stripped, and a size of 8 yields seven 'v' bytes and a NUL.
TEST(IniLoad, LineOfMegabytes) {
  std::string big(3 << 20, 'v');
  Store s(open_text("[ a ]\nk = " + big + "   \nz = 1", 0));
  ASSERT_NE(s.h, nullptr);
  EXPECT_EQ(list_of(s.h), make_list({"[ a ]", "k = " + big, "z = 1"}));
  int rc;
  EXPECT_EQ(get_str(s.h, "a", "k", &rc, 8), "vvvvvvv");
  EXPECT_EQ(get_str(s.h, "a", "z", &rc), "1");
}

// Unlike a writable open, a read-only open of a missing path fails and creates nothing.
TEST(IniLoad, MissingFileReadOnlyFails) {
  std::string path = initest::fresh_dir() + "/missing.ini";
  EXPECT_EQ(ConfigOpen(path.c_str(), 0), nullptr);
  EXPECT_FALSE(initest::exists(path));
}

// The file appears on disc with no bytes and the store has size 0. The stored name is the path
// exactly as given, and closing the unmodified store writes nothing, so the file stays empty.
TEST(IniLoad, MissingFileWritableIsCreatedEmpty) {
  std::string path = initest::fresh_dir() + "/new.ini";
  ConfigHandle* h = ConfigOpen(path.c_str(), 1);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(initest::exists(path));
  EXPECT_EQ(ConfigGetSize(h), 0);
  EXPECT_STREQ(ConfigGetFilename(h), path.c_str());
  EXPECT_EQ(ConfigClose(h), 0);
  EXPECT_EQ(initest::read_file(path), "");
}

// A folder cannot be loaded in either mode.
TEST(IniLoad, FolderIsNotAStore) {
  std::string dir = initest::fresh_dir();
  EXPECT_EQ(ConfigOpen(dir.c_str(), 0), nullptr);
  EXPECT_EQ(ConfigOpen(dir.c_str(), 1), nullptr);
}

// A writable open creates the file but not its folder.
TEST(IniLoad, MissingFolderFails) {
  EXPECT_EQ(ConfigOpen("/etc/no-such-folder/x.ini", 1), nullptr);
}

// --- sections --------------------------------------------------------------

struct SectionCase {
  // Placed between two "k" lines of the list, so which value is read shows which line the section
  // search stopped after.
  const char* header;
  const char* name;
  // Whether the look-up should reach "k = 1" under this header.
  bool found;
};
void PrintTo(const SectionCase& c, std::ostream* os) {
  *os << "header " << testing::PrintToString(std::string(c.header)) << " name " << c.name;
}

class IniSectionTest : public testing::TestWithParam<SectionCase> {};

// "k = 0" sits above the header, so a look-up that fell back to the top of the list would read 0,
// not 1; a missing section gives 1.
TEST_P(IniSectionTest, FindsByNameInsideHeader) {
  const SectionCase& c = GetParam();
  std::string list = make_list({"k = 0", c.header, "k = 1"});
  Store s(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  ASSERT_NE(s.h, nullptr);
  int rc;
  std::string v = get_str(s.h, c.name, "k", &rc);
  if (c.found) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(v, "1");
  } else {
    EXPECT_EQ(rc, 1);
  }
}

// The name is searched inside the header line and must stand as a whole word. The byte before it
// is a blank or '[', and the byte after is a blank, ']' or the line's end, as these cases show:
// "common2", "xcommon" and "stream_10" fail. Only the first occurrence counts, so "xcommon common"
// fails even though a whole word follows. A comment line, or a key line whose first non-blank byte
// is not '[', is never a header. A name holding a blank still matches.
const SectionCase kSectionCases[] = {
    {"[Common]", "common", true},
    {"[ common ]", "common", true},
    {"  [COMMON]", "common", true},
    {"[ Common ] x", "common", true},
    {"[\tcommon\t]", "COMMON", true},
    {"[common", "common", true},
    {"[ common2 ]", "common", false},
    {"[ xcommon ]", "common", false},
    {"[ stream_10 ]", "stream_1", false},
    {"[ stream_1 ]", "stream_1", true},
    // Only the first occurrence is tested.
    {"[ xcommon common ]", "common", false},
    {"# [ common ]", "common", false},
    {"common = [x]", "common", false},
    {"[ stream 1 ]", "stream 1", true},
};

INSTANTIATE_TEST_SUITE_P(Ini, IniSectionTest, testing::ValuesIn(kSectionCases));

// A null section starts at the first line, but its key scan still ends at the first header. "only"
// under [ a ] is therefore out of reach (rc 2), and the top "top" answers with 1.
TEST(IniSection, NullNameIsTheTopOfTheFile) {
  Store s(open_text("top = 1\n[ a ]\ntop = 2\nonly = 3\n", 0));
  int rc;
  EXPECT_EQ(get_str(s.h, nullptr, "top", &rc), "1");
  get_str(s.h, nullptr, "only", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(get_str(s.h, "a", "top", &rc), "2");
}

// The look-up takes the first header naming "a", and its key scan ends at the second [ a ] header,
// so "j" is never reached and k reads 1, not 3.
TEST(IniSection, FirstDuplicateWins) {
  Store s(open_text("[ a ]\nk = 1\nk = 2\n[ a ]\nk = 3\nj = 4\n", 0));
  int rc;
  EXPECT_EQ(get_str(s.h, "a", "k", &rc), "1");
  get_str(s.h, "a", "j", &rc);
  EXPECT_EQ(rc, 2);
}

// --- keys and values -------------------------------------------------------

struct KeyCase {
  const char* line;
  const char* key;
  int rc;
  const char* value;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << "line " << testing::PrintToString(std::string(c.line)) << " key " << c.key;
}

class IniKeyTest : public testing::TestWithParam<KeyCase> {};

// [ t ] with "port = 9" follows the tested line, so a key scan that ran past the next header would
// wrongly answer the "ports", comment and "por" cases with 0.
TEST_P(IniKeyTest, MatchesLeadingWord) {
  const KeyCase& c = GetParam();
  std::string list = make_list({"[ s ]", c.line, "[ t ]", "port = 9"});
  Store s(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  ASSERT_NE(s.h, nullptr);
  int rc;
  std::string v = get_str(s.h, "s", c.key, &rc);
  EXPECT_EQ(rc, c.rc);
  if (rc == 0) {
    EXPECT_EQ(v, c.value);
  }
}

// The key must be the whole leading word, so "ports" and "por" fail. Any run of blanks and '='
// before the value is skipped: "port\t= =\t80 x" gives "80 x" and "k = =x" gives "x". A high byte
// after "port" is a blank, so it ends the word. One leading quote is dropped, and the last byte is
// dropped only when it is that same quote, so "abc' keeps its '. A lone ' leaves "". Nothing is
// unescaped, and "; x" stays part of the value.
const KeyCase kKeyCases[] = {
    {"port = 80", "port", 0, "80"},
    {"PORT=80", "port", 0, "80"},
    {"port 80", "port", 0, "80"},
    {"  port==80", "port", 0, "80"},
    {"port\t= =\t80 x", "Port", 0, "80 x"},
    {"port", "port", 0, ""},
    {"port =", "port", 0, ""},
    {"ports = 1", "port", 2, ""},
    {"# port = 80", "port", 2, ""},
    {"; port = 80", "port", 2, ""},
    {"// port = 80", "port", 2, ""},
    {"por = 1", "port", 2, ""},
    {"port\xe9x", "port", 0, "x"},
    // Values: quotes, no end-of-line comments.
    {"k = 'abc'", "k", 0, "abc"},
    {"k = 'abc", "k", 0, "abc"},
    {"k = \"abc'", "k", 0, "abc'"},
    {"k = \"abc\"", "k", 0, "abc"},
    {"k = '", "k", 0, ""},
    {"k = ''", "k", 0, ""},
    {"k = abc ; x", "k", 0, "abc ; x"},
    {"k = 'a\\'b'", "k", 0, "a\\'b"},
    {"k = =x", "k", 0, "x"},
    {"k = '\xc4\xd6'", "k", 0, "\xc4\xd6"},
    {"k = \xc4\xd6z", "k", 0, "z"},
};

INSTANTIATE_TEST_SUITE_P(Ini, IniKeyTest, testing::ValuesIn(kKeyCases));

// Unquoted high bytes are trailing blanks stripped at load, so "k" is found (rc 0) with an empty
// value. Inside quotes they survive, because the closing quote is then the line's last byte.
TEST(IniValue, HighBytesUnquotedReadAsEmpty) {
  Store s(open_text("[ s ]\nk = \xc4\xd6\nq = '\xc4\xd6'\n", 0));
  int rc;
  EXPECT_EQ(get_str(s.h, "s", "k", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(get_str(s.h, "s", "q", &rc), "\xc4\xd6");
}

// The size counts the NUL. A size of 4 yields three bytes, taken after the quotes are removed for
// "k"; a size of 1 yields "" with rc 0; a size of 8 fits all six bytes.
TEST(IniValue, CutToDestinationSize) {
  std::string list = make_list({"[ s ]", "k = 'abcdef'", "u = abcdef"});
  Store s(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  int rc;
  EXPECT_EQ(get_str(s.h, "s", "k", &rc, 4), "abc");
  EXPECT_EQ(get_str(s.h, "s", "u", &rc, 4), "abc");
  EXPECT_EQ(get_str(s.h, "s", "u", &rc, 1), "");
  EXPECT_EQ(get_str(s.h, "s", "k", &rc, 8), "abcdef");
}

// Each failing case, including size 0 and a null key (result 2), returns before writing, so "keep"
// survives.
TEST(IniValue, DestinationUntouchedOnFailure) {
  std::string list = make_list({"[ s ]", "k = 1"});
  Store s(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  struct {
    const char* section;
    const char* key;
    int32_t size;
    int rc;
  } cases[] = {{"s", "k", 0, 1}, {"x", "k", 8, 1}, {"s", "x", 8, 2}, {"s", nullptr, 8, 2}};
  for (const auto& c : cases) {
    char buf[8] = "keep";
    EXPECT_EQ(ConfigGetStr(s.h, buf, c.section, c.key, c.size), c.rc);
    EXPECT_STREQ(buf, "keep");
  }
}

struct IntCase {
  // The case then writes "j = 1" instead, leaving section s without a "k".
  const char* value;  // null: the key is missing
  int rc;
  // The expected *value after the call.
  int32_t result;
};
void PrintTo(const IntCase& c, std::ostream* os) {
  *os << "value " << (c.value ? c.value : "(missing)");
}

class IniIntTest : public testing::TestWithParam<IntCase> {};

// v starts at 12345, so a missing key must still zero it.
TEST_P(IniIntTest, ConvertsWithBasePrefix) {
  const IntCase& c = GetParam();
  std::string list = make_list({"[ s ]", c.value ? std::string("k = ") + c.value : "j = 1"});
  Store s(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  int32_t v = 12345;
  EXPECT_EQ(ConfigGetInt(s.h, &v, "s", "k"), c.rc);
  EXPECT_EQ(v, c.result);
}

// The conversion stops at the first unusable byte: "'5'" stops at the quote (0) and "12abc" at 'a'
// (12). Eleven-digit numbers saturate at the 32-bit limits. "0XfF" takes an upper-case prefix:
// 15*16+15 = 255. "010" is octal, giving 8. An empty value is found, giving rc 0 and 0.
const IntCase kIntCases[] = {
    {"0x10", 0, 16},
    {"010", 0, 8},
    {"'5'", 0, 0},
    {nullptr, 2, 0},
    {"42", 0, 42},
    {"-7", 0, -7},
    {"12abc", 0, 12},
    {"abc", 0, 0},
    {"", 0, 0},
    {"99999999999", 0, INT32_MAX},
    {"-99999999999", 0, INT32_MIN},
    {"0XfF", 0, 255},
};

INSTANTIATE_TEST_SUITE_P(Ini, IniIntTest, testing::ValuesIn(kIntCases));

// A missing section also zeroes *value before returning 1.
TEST(IniValue, IntMissingSectionIsZero) {
  std::string list = make_list({"[ s ]", "k = 3"});
  Store s(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  int32_t v = 7;
  EXPECT_EQ(ConfigGetInt(s.h, &v, "x", "k"), 1);
  EXPECT_EQ(v, 0);
}

// --- editing ---------------------------------------------------------------

TEST(IniEdit, NewKeyGoesFirstInItsSection) {
  // The new key goes directly after the header, ahead of "a", not at the section's end, and the
  // edit sets modified.
  Store s(open_text("[ s ]\na = 1\nb = 2\n[ t ]\nc = 3\n", 1));
  ASSERT_EQ(ConfigWriteStr(s.h, "s", "key", "text"), 0);
  EXPECT_EQ(list_of(s.h), make_list({"[ s ]", "key = 'text'", "a = 1", "b = 2", "[ t ]", "c = 3"}));
  EXPECT_EQ(s.h->modified, 1);
}

// "  PORT==80" matches ignoring case, leading blanks and the '=' run. The line is rebuilt whole as
// "port = 81", so its old spelling and indentation are lost.
TEST(IniEdit, ExistingKeyLineIsReplacedWhole) {
  Store s(open_text("[ s ]\n  PORT==80\nz = 1\n", 1));
  ASSERT_EQ(ConfigWriteInt(s.h, "s", "port", 81), 0);
  EXPECT_EQ(list_of(s.h), make_list({"[ s ]", "port = 81", "z = 1"}));
}

// Every new key is inserted right after the header, so later writes appear above earlier ones (e,
// d, c, b, a). Trailing blanks and the tab are cut from the value before "key = " is put in front,
// which is why the empty value still leaves "e = " with its blank. The quote inside "it's" is not
// escaped.
TEST(IniEdit, WriteFormsAndTrailingBlanks) {
  Store s(open_text("[ s ]\n", 1));
  ASSERT_EQ(ConfigWriteStrWoQuotes(s.h, "s", "a", "x y  "), 0);
  ASSERT_EQ(ConfigPrintf(s.h, "s", "b", "%d-%s\t", 5, "z"), 0);
  ASSERT_EQ(ConfigWriteInt(s.h, "s", "c", -3), 0);
  ASSERT_EQ(ConfigWriteStr(s.h, "s", "d", "it's"), 0);
  ASSERT_EQ(ConfigWriteStrWoQuotes(s.h, "s", "e", ""), 0);
  EXPECT_EQ(list_of(s.h),
            make_list({"[ s ]", "e = ", "d = 'it's'", "c = -3", "b = 5-z", "a = x y"}));
}

// With a null section the key goes before the very first line, even above a comment.
TEST(IniEdit, NullSectionKeyGoesBeforeFirstLine) {
  Store s(open_text("# head\n[ s ]\n", 1));
  ASSERT_EQ(ConfigWriteInt(s.h, nullptr, "top", 1), 0);
  EXPECT_EQ(list_of(s.h), make_list({"top = 1", "# head", "[ s ]"}));
}

// A store with no block (size 0) has no section at all, not even the null one. Writes and DelKey
// therefore give 1 and DelSection gives 0, all without change, until AddSection builds a block.
TEST(IniEdit, EmptyStoreHasNoSection) {
  Store s(open_text("", 1));
  EXPECT_EQ(ConfigWriteInt(s.h, nullptr, "k", 1), 1);
  EXPECT_EQ(ConfigWriteInt(s.h, "s", "k", 1), 1);
  EXPECT_EQ(ConfigDelKey(s.h, nullptr, "k"), 1);
  EXPECT_EQ(ConfigDelSection(s.h, "s"), 0);
  EXPECT_EQ(s.h->modified, 0);
  ASSERT_EQ(ConfigAddSection(s.h, "s"), 0);
  ASSERT_EQ(ConfigWriteInt(s.h, "s", "k", 1), 0);
  EXPECT_EQ(list_of(s.h), make_list({"[ s ]", "k = 1"}));
}

// "\n\n" loads as the one-NUL list (size 1), which has a null section, unlike the size-0 store
// above, so the top key can be inserted.
TEST(IniEdit, StoreOfNoLinesTakesTopKeys) {
  Store s(open_text("\n\n", 1));
  ASSERT_EQ(ConfigGetSize(s.h), 1);
  ASSERT_EQ(ConfigWriteInt(s.h, nullptr, "k", 1), 0);
  EXPECT_EQ(list_of(s.h), make_list({"k = 1"}));
}

// The whole line is cut at 2046 bytes: "k = " takes 4, leaving 2042 value bytes. The 2100-byte key
// fills all 2046 bytes, so its line holds only key bytes and no " = 1". That key differs from "k",
// so it is inserted as a new line after the header.
TEST(IniEdit, LongValueIsCut) {
  Store s(open_text("[ s ]\n", 1));
  std::string big(3000, 'x');
  ASSERT_EQ(ConfigWriteStrWoQuotes(s.h, "s", "k", big.c_str()), 0);
  std::string line = "k = " + std::string(2046 - 4, 'x');
  EXPECT_EQ(list_of(s.h), make_list({"[ s ]", line}));
  std::string key(2100, 'q');
  ASSERT_EQ(ConfigWriteInt(s.h, "s", key.c_str(), 1), 0);
  EXPECT_EQ(list_of(s.h), make_list({"[ s ]", key.substr(0, 2046), line}));
}

// Each formatted line is cut at its first line feed, so the key "j\nk" leaves "j", the value
// leaves "k = 'a", and the section leaves "[ n". No "evil" header ever exists.
TEST(IniEdit, LineFeedCannotForgeLines) {
  Store s(open_text("[ s ]\n", 1));
  ASSERT_EQ(ConfigWriteStr(s.h, "s", "k", "a\n[ evil ]\nx = 1"), 0);
  ASSERT_EQ(ConfigWriteStrWoQuotes(s.h, "s", "j\nk", "v"), 0);
  ASSERT_EQ(ConfigAddSection(s.h, "n\n[ evil ]"), 0);
  EXPECT_EQ(list_of(s.h), make_list({"[ s ]", "j", "k = 'a", "[ n"}));
  EXPECT_EQ(ConfigSearchRewind(s.h), ConfigGetBuffer(s.h));
  EXPECT_STREQ(ConfigSearchSection(s.h, "evil"), nullptr);
}

struct NoChangeCase {
  const char* name;
  // Filled from captureless lambdas, which convert to plain function pointers.
  int (*op)(ConfigHandle*);
};
void PrintTo(const NoChangeCase& c, std::ostream* os) { *os << c.name; }

class IniNoChangeTest : public testing::TestWithParam<NoChangeCase> {};

// An unchanged block address shows that no new block was built, on top of the list text and the
// modified flag.
TEST_P(IniNoChangeTest, ReturnsZeroAndKeepsTheStore) {
  Store s(open_text("[ a ]\nk = 1\n[ b ]\n", 1));
  std::string before = list_of(s.h);
  const char* block = ConfigGetBuffer(s.h);
  EXPECT_EQ(GetParam().op(s.h), 0);
  EXPECT_EQ(list_of(s.h), before);
  EXPECT_EQ(ConfigGetBuffer(s.h), block);
  EXPECT_EQ(s.h->modified, 0);
}

// "A" matches "a" ignoring case, so nothing is appended. Deleting a null or missing section
// returns 0. "k" lives only in [ a ], and the scan in the empty [ b ] does not reach outside its
// section.
const NoChangeCase kNoChangeCases[] = {
    {"AddExistingSection", [](ConfigHandle* h) { return ConfigAddSection(h, "A"); }},
    {"DelMissingSection", [](ConfigHandle* h) { return ConfigDelSection(h, "c"); }},
    {"DelNullSection", [](ConfigHandle* h) { return ConfigDelSection(h, nullptr); }},
    {"DelMissingKey", [](ConfigHandle* h) { return ConfigDelKey(h, "a", "j"); }},
    {"DelKeyOfNextSection", [](ConfigHandle* h) { return ConfigDelKey(h, "b", "k"); }},
};

INSTANTIATE_TEST_SUITE_P(Ini, IniNoChangeTest, testing::ValuesIn(kNoChangeCases),
                         [](const testing::TestParamInfo<NoChangeCase>& i) {
                           return i.param.name;
                         });

// New headers are appended at the end as "[ name ]".
TEST(IniEdit, AddSectionAppends) {
  Store s(open_text("[ a ]\nk = 1\n", 1));
  ASSERT_EQ(ConfigAddSection(s.h, "b"), 0);
  EXPECT_EQ(list_of(s.h), make_list({"[ a ]", "k = 1", "[ b ]"}));
  EXPECT_EQ(ConfigAddSection(s.h, nullptr), 1);
}

// Deletion runs from the header to the next header, so "# about b" above [ b ] goes with [ a ].
// Each call removes only the first [ a ], and the lines above the first header stay.
TEST(IniEdit, DelSectionTakesCommentsAboveNextHeader) {
  Store s(open_text("top\n[ a ]\nk = 1\n# about b\n[ b ]\nj = 2\n[ a ]\nk = 3\n", 1));
  ASSERT_EQ(ConfigDelSection(s.h, "a"), 0);
  EXPECT_EQ(list_of(s.h), make_list({"top", "[ b ]", "j = 2", "[ a ]", "k = 3"}));
  ASSERT_EQ(ConfigDelSection(s.h, "a"), 0);
  EXPECT_EQ(list_of(s.h), make_list({"top", "[ b ]", "j = 2"}));
  ASSERT_EQ(ConfigDelSection(s.h, "b"), 0);
  EXPECT_EQ(list_of(s.h), make_list({"top"}));
}

// "# k = 0" is a comment and is skipped, so "K = 1" is the first match. Once its last key and the
// section are gone, the store is the one-NUL list of size 1, not an empty store.
TEST(IniEdit, DelKeyRemovesFirstMatch) {
  Store s(open_text("[ a ]\n# k = 0\nK = 1\nk = 2\n", 1));
  ASSERT_EQ(ConfigDelKey(s.h, "a", "k"), 0);
  EXPECT_EQ(list_of(s.h), make_list({"[ a ]", "# k = 0", "k = 2"}));
  EXPECT_EQ(ConfigDelKey(s.h, "x", "k"), 1);
  ASSERT_EQ(ConfigDelKey(s.h, "a", "k"), 0);
  ASSERT_EQ(ConfigDelSection(s.h, "a"), 0);
  EXPECT_EQ(list_of(s.h), make_list({}));
  EXPECT_EQ(ConfigGetSize(s.h), 1);
}

// A read-only file store, a memory store and a null handle each get 5 from every edit and from
// commit, and neither list changes.
TEST(IniEdit, ReadOnlyRefusesEveryEdit) {
  Store s(open_text("[ a ]\nk = 1\n", 0));
  std::string list = make_list({"[ a ]", "k = 1"});
  Store m(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  for (ConfigHandle* h : {s.h, m.h, static_cast<ConfigHandle*>(nullptr)}) {
    EXPECT_EQ(ConfigPrintf(h, "a", "k", "%d", 2), 5);
    EXPECT_EQ(ConfigWriteStr(h, "a", "k", "x"), 5);
    EXPECT_EQ(ConfigWriteStrWoQuotes(h, "a", "k", "x"), 5);
    EXPECT_EQ(ConfigWriteInt(h, "a", "k", 1), 5);
    EXPECT_EQ(ConfigAddSection(h, "b"), 5);
    EXPECT_EQ(ConfigDelSection(h, "a"), 5);
    EXPECT_EQ(ConfigDelKey(h, "a", "k"), 5);
    EXPECT_EQ(ConfigCommit(h), 5);
  }
  EXPECT_EQ(list_of(s.h), list);
  EXPECT_EQ(list_of(m.h), list);
}

// --- memory stores -----------------------------------------------------------

TEST(IniMemory, BorrowsTheCallersList) {
  // The handle points straight at the caller's bytes, records no file name and is never writable.
  // Closing it leaves the caller's string as it was.
  std::string list = make_list({"[ a ]", "k = 'v'"});
  ConfigHandle* h = ConfigOpenMem(list.data(), static_cast<int32_t>(list.size()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ConfigGetBuffer(h), list.data());
  EXPECT_EQ(ConfigGetSize(h), static_cast<int32_t>(list.size()));
  EXPECT_EQ(ConfigGetFilename(h), nullptr);
  EXPECT_EQ(h->writable, 0);
  EXPECT_EQ(h->borrowed, 1);
  int rc;
  EXPECT_EQ(get_str(h, "a", "k", &rc), "v");
  EXPECT_EQ(ConfigClose(h), 0);  // ASan: the caller's buffer is not freed
  EXPECT_EQ(list, make_list({"[ a ]", "k = 'v'"}));
}

// The size counts up to the first empty string, so bytes after it are ignored ("a\0\0b\0\0" gives
// 3). A buffer not ending in "\0\0" is refused, except the single "\0".
TEST(IniMemory, RejectsAListNotClosedInsideTheBuffer) {
  struct {
    std::string bytes;
    bool ok;
    int32_t size;  // the store's size when ok
  } cases[] = {
      {std::string("\0", 1), true, 1},         {std::string("a\0\0", 3), true, 3},
      {std::string("a\0\0b\0\0", 6), true, 3},  // the list ends at its first empty string
      {std::string("a\0", 2), false, 0},       {std::string("a", 1), false, 0},
      {std::string("ab\0c", 4), false, 0},
  };
  // ConfigClose accepts null, so refused cases need no branch.
  for (const auto& c : cases) {
    ConfigHandle* h = ConfigOpenMem(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(h != nullptr, c.ok) << testing::PrintToString(c.bytes);
    if (h != nullptr) {
      EXPECT_EQ(ConfigGetSize(h), c.size);
    }
    ConfigClose(h);
  }
  // A null buffer with size 0 is not refused: it opens an empty store in which search gives null
  // and a look-up, even with a null section, gives 1.
  ConfigHandle* empty = ConfigOpenMem(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(ConfigGetSize(empty), 0);
  EXPECT_EQ(ConfigSearchSection(empty, nullptr), nullptr);
  int rc;
  get_str(empty, nullptr, "k", &rc);
  EXPECT_EQ(rc, 1);
  ConfigClose(empty);
}

// --- section iteration -------------------------------------------------------

TEST(IniSearch, PrefixWalksNumberedSections) {
  // "# [ stream_9 ]" is a comment, and "Stream_2" matches ignoring case. In "mystream_3" the
  // prefix follows 'y', not a blank or '[', so it is skipped. Each result points just past the
  // prefix.
  Store s(open_text(
      "[ common ]\nx = 1\n[ stream_1 ]\n# [ stream_9 ]\n[ Stream_2 ]\n[ mystream_3 ]\n", 1));
  EXPECT_STREQ(ConfigSearchSection(s.h, "stream_"), "1 ]");
  EXPECT_STREQ(ConfigSearchSection(s.h, "stream_"), "2 ]");
  // At the end the cursor stays put, so further calls, with or without a prefix, give null until a
  // rewind.
  EXPECT_EQ(ConfigSearchSection(s.h, "stream_"), nullptr);
  EXPECT_EQ(ConfigSearchSection(s.h, "stream_"), nullptr);
  EXPECT_EQ(ConfigSearchSection(s.h, nullptr), nullptr);  // the cursor stays at the end
  EXPECT_EQ(ConfigSearchRewind(s.h), ConfigGetBuffer(s.h));
  EXPECT_STREQ(ConfigSearchSection(s.h, nullptr), "[ common ]");
  EXPECT_STREQ(ConfigSearchSection(s.h, nullptr), "[ stream_1 ]");
  // Any edit starts the search again.
  ASSERT_EQ(ConfigWriteInt(s.h, "common", "y", 2), 0);
  // The write reset the cursor, so the walk restarts at the first header.
  EXPECT_STREQ(ConfigSearchSection(s.h, nullptr), "[ common ]");
  ASSERT_EQ(ConfigDelSection(s.h, "common"), 0);
  // With [ common ] gone, an upper-case prefix again finds stream_1 first.
  EXPECT_STREQ(ConfigSearchSection(s.h, "STREAM_"), "1 ]");
}

// The prefix may include the '[', and a match at the line's start counts. The header "[x", with no
// ']', gives its own NUL as "", not null.
TEST(IniSearch, PrefixAtLineStartAndEmptyStore) {
  std::string list = make_list({"[x]", "[x"});
  Store s(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  EXPECT_STREQ(ConfigSearchSection(s.h, "[x"), "]");
  EXPECT_STREQ(ConfigSearchSection(s.h, "[x"), "");
  EXPECT_EQ(ConfigSearchSection(s.h, "[x"), nullptr);
  Store e(open_text("", 0));
  EXPECT_EQ(ConfigSearchRewind(e.h), nullptr);
  EXPECT_EQ(ConfigSearchSection(e.h, "x"), nullptr);
}

// --- result texts --------------------------------------------------------------

TEST(IniError, TextsOfEveryCode) {
  struct {
    int code;
    const char* text;
  } cases[] = {{0, "OK"},
               {1, "Section is not found"},
               {2, "Key is not found"},
               {3, "No memory"},
               {4, "File error"},
               {5, "Config is readonly"},
               {-1, "Commit failed"},
               {6, "Unknown error"},
               {-2, "Unknown error"},
               {INT_MIN, "Unknown error"},
               {INT_MAX, "Unknown error"}};
  // Codes outside 0-5 and -1, including the int extremes, give "Unknown error".
  for (const auto& c : cases) EXPECT_STREQ(ConfigError(c.code), c.text) << c.code;
}

TEST(IniClose, NullHandle) { EXPECT_EQ(ConfigClose(nullptr), 0); }

// --- look-up trace ---------------------------------------------------------------

// Every look-up, found or not, leaves one "file section key str|int" line;
// memory stores and the lines before the first header show as "-".
TEST(IniTrace, EveryLookUpIsOneLine) {
  std::string dir = initest::fresh_dir();
  std::string trace = initest::real(dir) + "/trace";
  initest::write_file(dir + "/a.ini", "top = 1\n[ s ]\nk = 'v'\n");
  std::string list = make_list({"[ m ]", "x = 2"});
  Store f(ConfigOpen((dir + "/a.ini").c_str(), 0));
  Store m(ConfigOpenMem(list.data(), static_cast<int32_t>(list.size())));
  ASSERT_NE(f.h, nullptr);
  ASSERT_NE(m.h, nullptr);
  int32_t v = 0;
  int rc = 0;
  get_str(f.h, "s", "k", &rc);  // before the trace is on: not listed
  // Setting the variable takes effect on the next look-up, which then appends one line to the
  // named file.
  setenv("DEEPVAULT_INI_TRACE", trace.c_str(), 1);
  EXPECT_EQ(get_str(f.h, "s", "k", &rc), "v");
  EXPECT_EQ(ConfigGetInt(f.h, &v, nullptr, "top"), 0);
  EXPECT_EQ(ConfigGetInt(f.h, &v, "s", "missing"), 2);
  EXPECT_EQ(ConfigGetInt(f.h, &v, "nosection", "k"), 1);
  EXPECT_EQ(ConfigGetInt(m.h, &v, "m", "x"), 0);
  EXPECT_EQ(v, 2);
  unsetenv("DEEPVAULT_INI_TRACE");
  // With the variable removed, this look-up adds nothing, so the file ends with the memory store's
  // line.
  ConfigGetInt(f.h, &v, "s", "k");
  // A file store is named by the path given to ConfigOpen, followed by one blank; string look-ups
  // log "str" and integer ones "int".
  std::string f_ini = dir + "/a.ini ";
  EXPECT_EQ(initest::read_file(dir + "/trace"), f_ini + "s k str\n" + f_ini + "- top int\n" +
                                                    f_ini + "s missing int\n" + f_ini +
                                                    "nosection k int\n- m x int\n");
}

}  // namespace
