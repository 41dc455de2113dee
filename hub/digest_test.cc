/*
 * The tests check the digest builder and encoder against a digest assembled separately by
 * Expected, comparing byte for byte, and they check the stream tables and settings that both fill.
 * The fixture makes a temporary directory, points the five source paths and the log into it, and
 * fills the output buffer with 0xEE so that any write past the digest shows. Builder tests write
 * ini and system files, call Build, and then compare bytes, parse the result with DigestReader, or
 * look for exact log lines. Encoder tests run digest_encode over a table of contents and
 * capacities, covering room for records, left-out records and rejected input.
 */
#include "hub/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/hubclient/digest_reader.h"
#include "lib/platform/log.h"

namespace {

// One stream record as Expected lays it out: number and type as one byte each, then codec, name
// and params as NUL-terminated texts.
struct Rec {
  int number;
  int type;
  std::string codec, name, params;
};

// The digest as the format describes it, built independently of the builder.
std::vector<uint8_t> Expected(const std::string& device_id, const std::vector<Rec>& recs,
                              const std::vector<std::string>& trailer) {
  // The last four bytes are two 16-bit fields, the trailer's offset and its length, patched in
  // once both are known.
  std::vector<uint8_t> d = {0xB5, 0xB5, 0x05, 0xB5, 0, 0, 0, 0};
  // Each text is followed by a NUL, so an empty text costs exactly one zero byte.
  auto put = [&](const std::string& s) {
    d.insert(d.end(), s.begin(), s.end());
    d.push_back(0);
  };
  put(device_id);
  for (const Rec& r : recs) {
    d.push_back(static_cast<uint8_t>(r.number));
    d.push_back(static_cast<uint8_t>(r.type));
    put(r.codec);
    put(r.name);
    put(r.params);
  }
  // The trailer starts right after the last record.
  size_t toff = d.size();
  for (size_t t = 0; t < trailer.size(); ++t) {
    // Each trailer text is tagged with its 1-based index, so eight empty texts take 16 bytes, a
    // tag and a NUL each.
    d.push_back(static_cast<uint8_t>(t + 1));
    put(trailer[t]);
  }
  size_t tlen = d.size() - toff;
  // Both fields are stored low byte first, and only their low 16 bits are kept.
  d[4] = static_cast<uint8_t>(toff);
  d[5] = static_cast<uint8_t>(toff >> 8);
  d[6] = static_cast<uint8_t>(tlen);
  d[7] = static_cast<uint8_t>(tlen >> 8);
  return d;
}

// Each test gets its own directory, source paths, log file and a 64 KiB output buffer.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the directory's name.
    char tmpl[] = "/tmp/digest_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Write and the log checks use these indexes: 0 streams.ini, 1 timer.ini, 2 TZ, 3 cserv, 4
    // time.cfg.
    paths_ = {dir_ + "/streams.ini", dir_ + "/timer.ini", dir_ + "/TZ", dir_ + "/cserv",
              dir_ + "/time.cfg"};
    // src_ keeps c_str pointers into paths_, so paths_ must not be changed while src_ is in use.
    src_.streams_ini = paths_[0].c_str();
    src_.timer_ini = paths_[1].c_str();
    src_.tz = paths_[2].c_str();
    src_.cserv = paths_[3].c_str();
    src_.time_cfg = paths_[4].c_str();
    // With the log aimed at dir_, its lines end up in dir_/digest.log, which Log reads back.
    setenv("DEEPVAULT_LOG", ("dir:" + dir_).c_str(), 1);
    dv::log_open("digest");
    // A 0xEE byte just after the returned length shows that nothing was written past the digest.
    buf_.assign(0x10000, 0xEE);
  }
  void TearDown() override {
    dv::log_close();
    // Points the log back at stderr so that later tests do not write into a removed directory.
    setenv("DEEPVAULT_LOG", "stderr", 1);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void Write(int which, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Build reads it.
    std::ofstream(paths_[which], std::ios::binary) << text;
  }
  // Writes the three small system files and a schedule.
  void WriteSystemFiles() {
    // Writes timer.ini, TZ, cserv and time.cfg but leaves streams.ini to each test.
    Write(1, "[common]\nmode=2\n[monday]\nh0=1\nh23=1\n");
    Write(2, "CET-1CEST\nsecond line\n");
    Write(3, "mail.example.org 25\nrest\n");
    Write(4, "pool.ntp.org");
  }
  int Build() {
    // The memory size 0x1000000 is the "memsize = 16777216" that the full test looks for in the
    // log; Build returns the digest length, or -1 on failure.
    return digest_build(src_, 0x1000000, buf_.data(), buf_.size(), &tables_, &settings_);
  }
  std::vector<uint8_t> Got(int len) {
    return std::vector<uint8_t>(buf_.begin(), buf_.begin() + len);
  }
  std::vector<std::string> Log() { return dv::log_file_texts(dir_ + "/digest.log"); }
  // Only a whole log line that is exactly equal counts as a match.
  bool Logged(const std::string& line) {
    std::vector<std::string> l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  std::string dir_;
  std::vector<std::string> paths_;
  DigestSources src_;
  std::vector<uint8_t> buf_;
  HubStreamTables tables_;
  HubSettings settings_;
};

// The schedule text expected from the timer.ini of WriteSystemFiles: the mode, a comma and 42
// digits.
const std::string kSchedule = "2,800001" + std::string(36, '0');

TEST_F(DigestTest, FullConfigurationByteExact) {
  WriteSystemFiles();
  Write(0,
        "[common]\n"
        "gop = 50\nprefix = /mnt/disc/videodata\nDeviceID = 'Gate 4'\ncodepage = cp1251\n"
        "[rsconfig]\ndevice = /dev/ttyS2\n"
        "[smtp_mail]\nsmtp_to = ops@example.org\n"
        "[camtap]\nntsc = 0\n"
        "[stream_2]\nON = 1\ntype = t_audio\ncodec = adpcm\nname = Left\nparams = -rate=22050\n"
        "[stream_0]\nON=1\ntype=T_VIDEO\ncodec=mpeg4\nname=Front door\n"
        "width=720\nheight=576\nnosnd=1\nmono=0\n"
        "[stream_3]\nON=0\ncodec=mjpeg\nname=\n"
        "[stream_128]\nON=1\ntype=T_TEXT\ncodec=text\nname=motion\nutf8=1\nACHTUNG=-3\n");
  // The ini lists stream 2 before stream 0, yet the records must come out in ascending stream
  // order.
  int len = Build();
  ASSERT_GT(len, 0);
  // Video sizes are appended as " -key=value" after any params, nosnd=1 adds a bare " -nosnd" and
  // mono=0 adds nothing; the OFF stream 3 is still recorded, with type 0, "noname" and "-none".
  std::vector<Rec> recs = {
      {0, 1, "mpeg4", "Front door", " -width=720 -height=576 -nosnd"},
      {2, 2, "adpcm", "Left", "-rate=22050"},
      {3, 0, "mjpeg", "noname", "-none"},
      {128, 4, "text", "motion", " -utf8"},
  };
  // Trailer order: codepage, first TZ line with its newline, serial device, schedule, mail
  // recipient, first cserv line, time.cfg text, ntsc.
  std::vector<std::string> trailer = {
      "cp1251",          "CET-1CEST\n",           "/dev/ttyS2",   kSchedule,
      "ops@example.org", "mail.example.org 25\n", "pool.ntp.org", "0"};
  EXPECT_EQ(Got(len), Expected("Gate 4", recs, trailer));

  EXPECT_EQ(settings_.gop, 50);
  // The prefix gains a trailing slash.
  EXPECT_STREQ(settings_.prefix, "/mnt/disc/videodata/");
  EXPECT_STREQ(settings_.device_id, "Gate 4");
  for (int n = 0; n < 256; ++n) {
    bool want = n == 0 || n == 2 || n == 3 || n == 128;
    // Stream 3 counts as configured although ON=0.
    EXPECT_EQ(tables_.configured[n] != 0, want) << n;
  }
  EXPECT_EQ(tables_.type_bits[0], 1);
  EXPECT_EQ(tables_.type_bits[2], 2);
  EXPECT_EQ(tables_.type_bits[3], 0);
  EXPECT_EQ(tables_.type_bits[128], 4);
  // ACHTUNG=-3 is stored as -1; AlarmOverrides shows that only the sign is kept.
  EXPECT_EQ(tables_.alarm[128], -1);
  EXPECT_EQ(tables_.alarm[0], 0);

  for (const char* line :
       {"GOP = 50", "prefix = /mnt/disc/videodata/", "memsize = 16777216", "DeviceID = Gate 4",
        "Found stream 2", "Found stream 0", " - IS OFF", " type = 0x0", " codec = 'mjpeg'",
        " name = 'noname'", " params = ' -width=720 -height=576 -nosnd'",
        "stream_128 achtung = -3"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

// With only streams.ini present, every missing key and file is logged and defaults are used,
// including the device id VideoServer and eight empty trailer texts.
TEST_F(DigestTest, MissingSourcesGiveDefaultsEmptyTagsAndLogLines) {
  Write(0, "[stream_1]\nON=1\ntype=T_VIDEO\ncodec=mpeg4\nname=cam\n");
  int len = Build();
  ASSERT_GT(len, 0);
  std::vector<std::string> empty(8);
  // A stream without params gets "-none".
  EXPECT_EQ(Got(len), Expected("VideoServer", {{1, 1, "mpeg4", "cam", "-none"}}, empty));
  EXPECT_EQ(settings_.gop, 75);
  EXPECT_STREQ(settings_.prefix, "/videodata/");
  for (const std::string& line :
       {std::string("common/gop Section is not found"),
        std::string("common/prefix Section is not found"),
        std::string("common/DeviceID Section is not found"),
        std::string("common/codepage Section is not found"), "Error: Can't open " + paths_[2],
        std::string("rsconfig/device Section is not found"), "Can't open " + paths_[1],
        std::string("smtp_mail/smtp_to Section is not found"), "Error: Can't open " + paths_[3],
        "Error: Can't open " + paths_[4], std::string("camtap/ntsc Section is not found")}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

TEST_F(DigestTest, ScheduleWithoutModeLogsAndUsesTwo) {
  // gop=0 and an empty prefix test the defaults, and timer.ini has no [common]/mode.
  Write(0, "[common]\ngop=0\nprefix=\n[stream_1]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\n");
  Write(1, "[tuesday]\nh1=1\n");
  int len = Build();
  ASSERT_GT(len, 0);
  DigestReader r;
  ASSERT_EQ(digest_reader_open(&r, buf_.data(), static_cast<size_t>(len)), 0);
  // Trailer text 4 is the schedule; without a mode it starts with 2.
  EXPECT_STREQ(digest_trailer_text(&r, 4), "2,000000400000000000000000000000000000000000");
  EXPECT_TRUE(Logged(paths_[1] + ": common/mode Section is not found"));
  EXPECT_EQ(settings_.gop, 75);         // 0 means the default
  EXPECT_STREQ(settings_.prefix, "/");  // an empty prefix still ends in "/"
}

// Section numbers are read in C style, so 0x10 is 16 and 010 is 8; trailing characters, values
// outside 0..255 and empty numbers skip the section. An unknown type or a missing codec, name or
// ON drops the stream.
TEST_F(DigestTest, SkippedSectionsAndStreamNumbers) {
  Write(0,
        "[stream_0x10]\nON=1\ntype=T_TEXT\ncodec=t\nname=hex\n"
        "[stream_010]\nON=1\ntype=T_TEXT\ncodec=t\nname=octal\n"
        "[stream_4]\nON=1\ntype=T_MOVIE\ncodec=t\nname=n\n"
        "[stream_5]\nON=1\ntype=T_TEXT\nname=n\n"
        "[stream_6]\nON=1\ntype=T_TEXT\ncodec=t\n"
        "[stream_7]\ntype=T_TEXT\ncodec=t\nname=n\n"
        "[stream_8x]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\n"
        "[stream_256]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\n"
        "[stream_-1]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\n"
        "[stream_99999999999999999999]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\n"
        "[stream_]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\n"
        "[stream_9]\nON=1\ntype=t_binary\ncodec=abcdefghijkl\nname=" +
            std::string(100, 'x') + "\n");
  int len = Build();
  ASSERT_GT(len, 0);
  DigestReader r;
  ASSERT_EQ(digest_reader_open(&r, buf_.data(), static_cast<size_t>(len)), 0);
  std::vector<int> numbers;
  DigestStream s;
  while (digest_next_stream(&r, &s) == 1) {
    numbers.push_back(s.number);
    if (s.number == 9) {
      // A codec is cut to 9 characters, a name to 79, and t_binary gives type 16.
      EXPECT_STREQ(s.codec, "abcdefghi");
      EXPECT_EQ(std::string(s.name), std::string(79, 'x'));
      EXPECT_EQ(s.type, 16);
    }
    if (s.number == 8) {
      EXPECT_STREQ(s.name, "octal");
    }
    if (s.number == 16) {
      EXPECT_STREQ(s.name, "hex");
    }
  }
  // Records come out in ascending order whatever the section order.
  EXPECT_EQ(numbers, (std::vector<int>{8, 9, 16}));
  for (int n : {4, 5, 6, 7}) EXPECT_EQ(tables_.configured[n], 0) << n;
  for (const char* line : {" stream_4 unknown type T_MOVIE", " stream_5/codec Key is not found",
                           " stream_6/name Key is not found", " stream_7/ON Key is not found",
                           " stream_8x: stream number not in 0..255, skipped",
                           " stream_256: stream number not in 0..255, skipped",
                           " stream_-1: stream number not in 0..255, skipped",
                           " stream_99999999999999999999: stream number not in 0..255, skipped",
                           " stream_: stream number not in 0..255, skipped"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
}

TEST_F(DigestTest, AlarmOverrides) {
  Write(0,
        "[stream_1]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\nACHTUNG=7\n"
        "[stream_2]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\nACHTUNG=0\n"
        "[stream_3]\nON=1\ntype=T_TEXT\ncodec=t\nname=n\nACHTUNG=-1\n");
  // Any positive ACHTUNG becomes 1 and any negative one becomes -1.
  ASSERT_GT(Build(), 0);
  EXPECT_EQ(tables_.alarm[1], 1);
  EXPECT_EQ(tables_.alarm[2], 0);
  EXPECT_EQ(tables_.alarm[3], -1);
}

TEST_F(DigestTest, ParameterPiecesThatWouldOverflowAreLeftOutWhole) {
  std::string base(240, 'p');
  // Video pieces are appended in the order width, height, bw; a piece that does not fit is dropped
  // whole and later pieces are still tried.
  Write(0, "[stream_1]\nON=1\ntype=T_VIDEO\ncodec=c\nname=n\nparams=" + base +
               "\nwidth=704\nheight=288\nbw=1\n");
  int len = Build();
  ASSERT_GT(len, 0);
  DigestReader r;
  ASSERT_EQ(digest_reader_open(&r, buf_.data(), static_cast<size_t>(len)), 0);
  DigestStream s;
  ASSERT_EQ(digest_next_stream(&r, &s), 1);
  // " -width=704" (11) fits to 251; " -height=288" (12) does not; " -bw" (4) does.
  EXPECT_EQ(std::string(s.params), base + " -width=704 -bw");
  // params may hold at most 255 characters.
  EXPECT_LE(std::string(s.params).size(), 255u);
  EXPECT_TRUE(Logged(" stream_1 params too long, -height left out"));
}

TEST_F(DigestTest, DigestNeverExceeds65535Bytes) {
  std::string ini;
  for (int n = 0; n < 256; ++n) {
    // Each record is 2 + "codec\0" 6 + name 80 + params 256 = 344 bytes. After a 36-byte header,
    // device id and empty trailer, only about 190 of the 256 fit under 65535.
    ini += "[stream_" + std::to_string(n) +
           "]\nON=1\ntype=T_TEXT\ncodec=codec\nname=" + std::string(79, 'n') +
           "\nparams=" + std::string(255, 'p') + "\n";
  }
  Write(0, ini);
  int len = Build();
  ASSERT_GT(len, 0);
  EXPECT_LE(len, 65535);
  DigestReader r;
  ASSERT_EQ(digest_reader_open(&r, buf_.data(), static_cast<size_t>(len)), 0);
  // The reader's length matches what Build returned.
  EXPECT_EQ(r.length, static_cast<size_t>(len));
  int count = 0;
  DigestStream s;
  int last = -1;
  while (digest_next_stream(&r, &s) == 1) {
    EXPECT_GT(s.number, last);
    last = s.number;
    EXPECT_EQ(tables_.configured[s.number], 1);
    ++count;
  }
  EXPECT_GT(count, 100);
  EXPECT_LT(count, 256);
  int configured = 0;
  for (uint8_t c : tables_.configured) configured += c;
  EXPECT_EQ(configured, count);  // left-out streams are not configured
  // The highest stream number does not fit, so it is logged as left out.
  EXPECT_TRUE(Logged(" stream 255 does not fit in the digest, left out"));
  // Nothing written past the digest.
  EXPECT_EQ(buf_[static_cast<size_t>(len)], 0xEE);
}

TEST_F(DigestTest, FailingPasses) {
  // With no streams.ini the build fails at once.
  EXPECT_EQ(Build(), -1);  // no file
  EXPECT_TRUE(Logged("Config file is not found " + paths_[0]));
  // A file without any stream_ section also fails, and the tables stay empty.
  Write(0, "[common]\ngop=10\n[streams]\nx=1\n");
  EXPECT_EQ(Build(), -1);
  EXPECT_TRUE(Logged("streams not found"));
  for (uint8_t c : tables_.configured) EXPECT_EQ(c, 0);
}

// For repeated sections the first one wins; type 4 comes from T_TEXT.
TEST_F(DigestTest, DuplicateSectionsGiveOneRecord) {
  Write(0,
        "[stream_1]\nON=1\ntype=T_TEXT\ncodec=a\nname=first\n"
        "[stream_1]\nON=1\ntype=T_TEXT\ncodec=b\nname=second\n");
  int len = Build();
  ASSERT_GT(len, 0);
  EXPECT_EQ(Got(len),
            Expected("VideoServer", {{1, 4, "a", "first", "-none"}}, std::vector<std::string>(8)));
}

// The encoder on its own: plain descriptions in, bytes and tables out.

DigestStreamEntry Entry(int number, uint8_t type, const std::string& codec, const std::string& name,
                        const std::string& params, int8_t alarm = 0) {
  // Alarm defaults to 0, which the Table test expects for entries that set none.
  DigestStreamEntry e;
  e.number = number;
  e.type_bits = type;
  e.alarm = alarm;
  e.codec = codec;
  e.name = name;
  e.params = params;
  return e;
}

DigestContent Content(const std::string& device_id, std::vector<DigestStreamEntry> streams,
                      const std::string& trailer_text = "") {
  DigestContent c;
  c.device_id = device_id;
  c.streams = std::move(streams);
  // Every trailer slot gets the same text.
  for (std::string& t : c.trailer) t = trailer_text;
  return c;
}

// One encoder case: the content, the capacity passed to digest_encode, whether encoding fails, and
// the records expected to be left out.
struct EncodeCase {
  const char* what;
  DigestContent content;
  size_t capacity;
  bool fails;
  std::vector<int> left_out;  // numbers the encoder leaves out for want of room
};

std::vector<EncodeCase> EncodeCases() {
  const std::string longest(255, 't');
  // Limits exercised: codec 9, name 79, params, device id and trailer texts 255 characters, no NUL
  // in a text, and numbers 0..255 strictly ascending; any breach fails the whole encode. With
  // records of 8, 27 and 8 bytes, capacity 42 keeps records 1 and 3 while 41 keeps only record 1.
  std::vector<EncodeCase> cases = {
      {"nothing but the header and empty texts", Content("", {}), 0x10000, false, {}},
      {"records in the order given, alarms only in the tables",
       Content("Gate 4",
               {Entry(0, 1, "mpeg4", "Front", " -width=720", 1), Entry(2, 2, "adpcm", "L", "-none"),
                Entry(255, 0, "", "", "", -1)},
               "x"),
       0x10000,
       false,
       {}},
      {"every text at its longest",
       Content(longest,
               {Entry(7, 16, std::string(9, 'c'), std::string(79, 'n'), std::string(255, 'p'))},
               longest),
       0x10000,
       false,
       {}},
      // Header 8 + "d\0" 2 + empty trailer 16 = 26; records 8, 27 and 8 bytes.
      {"a record that does not fit is left out, a later smaller one still goes in",
       Content("d", {Entry(1, 4, "c", "n", "p"), Entry(2, 4, "c", "n", std::string(20, 'p')),
                     Entry(3, 4, "c", "n", "p")}),
       26 + 8 + 8,
       false,
       {2}},
      {"one byte short of the last record",
       Content("d", {Entry(1, 4, "c", "n", "p"), Entry(2, 4, "c", "n", std::string(20, 'p')),
                     Entry(3, 4, "c", "n", "p")}),
       26 + 8 + 7,
       false,
       {2, 3}},
      {"the header, device id and trailer fill the buffer exactly",
       Content("d", {}),
       26,
       false,
       {}},
      {"no room for the header, device id and trailer", Content("d", {}), 25, true, {}},
      {"stream number above 255", Content("", {Entry(256, 1, "c", "n", "p")}), 0x10000, true, {}},
      {"negative stream number", Content("", {Entry(-1, 1, "c", "n", "p")}), 0x10000, true, {}},
      {"descending stream numbers",
       Content("", {Entry(2, 1, "c", "n", "p"), Entry(1, 1, "c", "n", "p")}),
       0x10000,
       true,
       {}},
      {"a stream number twice",
       Content("", {Entry(1, 1, "c", "n", "p"), Entry(1, 1, "c", "n", "p")}),
       0x10000,
       true,
       {}},
      {"codec too long",
       Content("", {Entry(1, 1, std::string(10, 'c'), "n", "p")}),
       0x10000,
       true,
       {}},
      {"name too long",
       Content("", {Entry(1, 1, "c", std::string(80, 'n'), "p")}),
       0x10000,
       true,
       {}},
      {"params too long",
       Content("", {Entry(1, 1, "c", "n", std::string(256, 'p'))}),
       0x10000,
       true,
       {}},
      {"a NUL inside a name",
       Content("", {Entry(1, 1, "c", std::string("a\0b", 3), "p")}),
       0x10000,
       true,
       {}},
      {"device id too long", Content(std::string(256, 'd'), {}), 0x10000, true, {}},
      {"trailer text too long", Content("", {}, std::string(256, 't')), 0x10000, true, {}},
  };
  return cases;
}

TEST(DigestEncode, Table) {
  for (const EncodeCase& c : EncodeCases()) {
    SCOPED_TRACE(c.what);
    // Sixteen spare bytes past the capacity catch writes beyond the limit given.
    std::vector<uint8_t> buf(c.capacity + 16, 0xEE);
    HubStreamTables tables;
    // Filling the tables with 0x55 makes every entry prove it was written, failures included,
    // where all must be zero.
    std::memset(&tables, 0x55, sizeof tables);
    std::vector<int> left_out;
    const int len = digest_encode(c.content, buf.data(), c.capacity, &tables, &left_out);

    // The expected records are the case's streams minus its left_out numbers, in the order given.
    std::vector<Rec> kept;
    for (const DigestStreamEntry& e : c.content.streams) {
      if (std::find(c.left_out.begin(), c.left_out.end(), e.number) != c.left_out.end()) continue;
      kept.push_back({e.number, e.type_bits, e.codec, e.name, e.params});
    }
    const std::vector<uint8_t> want = Expected(
        c.content.device_id, kept,
        std::vector<std::string>(std::begin(c.content.trailer), std::end(c.content.trailer)));
    if (c.fails) {
      EXPECT_EQ(len, -1);
      // On failure not even the bytes within the capacity may change.
      EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0xEE));  // dst untouched
    } else {
      ASSERT_EQ(len, static_cast<int>(want.size()));
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), want);
      EXPECT_EQ(buf[static_cast<size_t>(len)], 0xEE);  // nothing written past the digest
      EXPECT_EQ(left_out, c.left_out);
    }
    for (int n = 0; n < HUB_STREAM_COUNT; ++n) {
      const auto it =
          std::find_if(kept.begin(), kept.end(), [n](const Rec& r) { return r.number == n; });
      // On failure no stream is configured; a left-out stream counts as not kept.
      const bool in = !c.fails && it != kept.end();
      EXPECT_EQ(tables.configured[n], in ? 1 : 0) << n;
      EXPECT_EQ(tables.type_bits[n], in ? it->type : 0) << n;
      int8_t alarm = 0;
      for (const DigestStreamEntry& e : c.content.streams)
        if (in && e.number == n) alarm = e.alarm;
      EXPECT_EQ(tables.alarm[n], alarm) << n;
    }
  }
}

TEST(DigestEncode, NeverMoreThan65535Bytes) {
  // Header 8, "dev\0" 4 and eight 257-byte trailer entries take 2068 bytes, leaving room for 184
  // of the 344-byte records.
  DigestContent c = Content("dev", {}, std::string(255, 't'));
  for (int n = 0; n < 256; ++n) {
    c.streams.push_back(Entry(n, 4, "codec", std::string(79, 'n'), std::string(255, 'p')));
  }
  std::vector<uint8_t> buf(0x20000, 0xEE);
  HubStreamTables tables;
  std::vector<int> left_out;
  const int len = digest_encode(c, buf.data(), buf.size(), &tables, &left_out);
  ASSERT_GT(len, 0);
  EXPECT_LE(len, 65535);
  // Above 65535 minus one record's size, another record could not have fitted.
  EXPECT_GT(len, 65535 - (2 + 6 + 80 + 256));  // no further record would have fitted
  EXPECT_EQ(buf[static_cast<size_t>(len)], 0xEE);
  EXPECT_FALSE(left_out.empty());
  EXPECT_EQ(left_out.back(), 255);
  int configured = 0;
  for (uint8_t v : tables.configured) configured += v;
  // Each stream is either configured or left out, never both, never neither.
  EXPECT_EQ(configured + static_cast<int>(left_out.size()), 256);
  DigestReader r;
  ASSERT_EQ(digest_reader_open(&r, buf.data(), static_cast<size_t>(len)), 0);
  // The last trailer text is read back whole, so the trailer was not cut to make room.
  EXPECT_STREQ(digest_trailer_text(&r, 8), std::string(255, 't').c_str());
}

}  // namespace
