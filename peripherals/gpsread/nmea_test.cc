/*
 * Tests the gpsread NMEA code. They check how the assembler cuts sentences out of a raw byte
 * stream and drops sentences holding a NUL or too long for its buffer. They also cover checksum
 * checking, matching a sentence's kind, the satellites-in-view count, RMC fields by position and
 * the position line built from them, and RMC time and date to seconds. The last test covers when
 * ClockSyncGuard lets the clock script run. The helpers with_sum and feed_all build the input
 * sentences and collect the assembler's output.
 */
#include "peripherals/gpsread/nmea.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace dv {
namespace {

// body between '$' and '*' -> a sentence with its checksum and line end.
std::string with_sum(const std::string& body) {
  // The sum is the XOR of every byte between '$' and '*'. For the body "A" it is 0x41, giving
  // "$A*41\r\n".
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  // "*XX\r\n" plus its NUL takes 6 bytes, so 8 is enough; %02X always writes two upper-case
  // digits.
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

std::vector<std::string> feed_all(NmeaAssembler* a, const std::string& bytes) {
  std::vector<std::string> out;
  for (unsigned char c : bytes) {
    // Each completed sentence is copied into the result before the next byte is fed.
    if (a->feed(c)) out.emplace_back(a->sentence());
  }
  return out;
}

// A '$' starts a sentence and '\n' ends it, with or without '\r'. Bytes outside a sentence are
// ignored.
TEST(NmeaAssembler, CutsSentencesOutOfTheStream) {
  struct Case {
    std::string bytes;
    std::vector<std::string> sentences;
  } cases[] = {
      {"$GPGGA,1\r\n", {"$GPGGA,1\r\n"}},
      {"noise$A\n$B\r\n", {"$A\n", "$B\r\n"}},
      {"$half$B\n", {"$B\n"}},  // a '$' starts again
      {"$A\nnoise\n$B\n", {"$A\n", "$B\n"}},
      {"$A", {}},                                 // no line end yet
      {std::string("$A\0B\n$C\n", 8), {"$C\n"}},  // a NUL drops its sentence
  };
  for (const auto& c : cases) {
    NmeaAssembler a;
    EXPECT_EQ(feed_all(&a, c.bytes), c.sentences) << c.bytes;
  }
}

// The cases run up to kNmeaBufferSize - 3, the longest body that is accepted, and none of them may
// count as dropped.
TEST(NmeaAssembler, SentenceOfEveryLengthUpToTheBuffer) {
  // '$' + body + '\n' + NUL must fit: the longest body is the buffer less 3.
  for (size_t body : std::vector<size_t>{0, 1, 80, kNmeaBufferSize - 4, kNmeaBufferSize - 3}) {
    NmeaAssembler a;
    std::string s = "$" + std::string(body, 'x') + "\n";
    auto got = feed_all(&a, s);
    ASSERT_EQ(got.size(), 1u) << body;
    EXPECT_EQ(got[0], s);
    EXPECT_EQ(a.dropped(), 0u);
  }
}

TEST(NmeaAssembler, TooLongSentenceIsDroppedNotWrapped) {
  // kNmeaBufferSize - 2 is the first body that does not fit. The largest case is several buffers
  // long, so a long sentence must stay dropped rather than wrap round.
  for (size_t body :
       std::vector<size_t>{kNmeaBufferSize - 2, kNmeaBufferSize, 3 * kNmeaBufferSize + 7}) {
    NmeaAssembler a;
    // Its tail looks like a sentence of its own; it must not come out.
    std::string tail = "$GPRMC,FAKE*00\n";
    // substr(1) takes the tail's '$' away, so the fake RMC text lies inside the long sentence. Its
    // '\n' ends that sentence, which counts as a single drop; only "$OK\n" may follow.
    std::string s = "$" + std::string(body, 'x') + tail.substr(1) + "$OK\n";
    auto got = feed_all(&a, s);
    EXPECT_EQ(got, std::vector<std::string>{"$OK\n"}) << body;
    EXPECT_EQ(a.dropped(), 1u);
  }
}

TEST(Nmea, Checksum) {
  // Built by with_sum, so its checksum is right by construction.
  std::string good = with_sum("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
  EXPECT_TRUE(nmea_checksum_ok(good));
  EXPECT_TRUE(nmea_checksum_ok("$GPGSA*42"));  // without a line end
  struct Case {
    std::string s;
  } bad[] = {
      {"$GPRMC,1,A\r\n"},    // no '*'
      {"$GPRMC,1,A*\r\n"},   // no digits
      {"$GPRMC,1,A*4\r\n"},  // one digit
      {"$GPGSA*43\r\n"},     // wrong
      {"$GPGSA*4G\r\n"},     // not hexadecimal
      {"$GPGSA*42x\r\n"},    // more after the digits
      {"GPGSA*42\r\n"},      // no '$'
      {""},
  };
  for (const auto& c : bad) EXPECT_FALSE(nmea_checksum_ok(c.s)) << c.s;
  std::string lower = good;
  // "6a" is the good sentence's own sum, here in lower case.
  lower.replace(lower.find('*') + 1, 2, "6a");
  EXPECT_TRUE(nmea_checksum_ok(lower));  // either case of hexadecimal digits
}

// A kind matches only when the prefix is followed by a comma. A longer name or a bare prefix does
// not match.
TEST(Nmea, KindNeedsTheComma) {
  EXPECT_TRUE(nmea_is("$GPRMC,1", "$GPRMC"));
  EXPECT_FALSE(nmea_is("$GPRMCX,1", "$GPRMC"));
  EXPECT_FALSE(nmea_is("$GPRMC", "$GPRMC"));
  EXPECT_FALSE(nmea_is("$GPGSV,1", "$GPRMC"));
}

// The count is the fourth field. An empty, missing or non-numeric field gives 0, and an overlong
// digit run is expected to come out as 99999.
TEST(Nmea, SatellitesInView) {
  struct Case {
    std::string s;
    int n;
  } cases[] = {
      {"$GPGSV,3,1,11,03,03,111,00*74\r\n", 11},
      {"$GPGSV,1,1,07*79\r\n", 7},
      {"$GPGSV,1,1,*79\r\n", 0},
      {"$GPGSV,1,1\r\n", 0},
      {"$GPGSV,1,1,x1,03*79\r\n", 0},
      {"$GPGSV,1,1,99999999999999,03*79\r\n", 99999},
  };
  for (const auto& c : cases) EXPECT_EQ(nmea_gsv_in_view(c.s), c.n) << c.s;
}

// Fields are taken by position: time, status ('A' sets fix), latitude, its hemisphere, longitude,
// its hemisphere, speed, course, date.
TEST(Nmea, RmcFieldsByPosition) {
  RmcFields f =
      nmea_parse_rmc("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n");
  EXPECT_EQ(f.time, "123519");
  EXPECT_TRUE(f.fix);
  EXPECT_EQ(f.latitude, "4807.038");
  EXPECT_EQ(f.longitude, "01131.000");
  EXPECT_EQ(f.speed, "022.4");
  EXPECT_EQ(f.course, "084.4");
  EXPECT_EQ(f.date, "230394");
  EXPECT_EQ(position_line(f, PositionLabels()), "lat:4807.038 lon:01131.000 speed:022.4 dir:084.4");

  // Without a fix the position fields are empty; the date keeps its place.
  RmcFields v = nmea_parse_rmc("$GPRMC,235959,V,,,,,,,311299,,*2B\r\n");
  EXPECT_FALSE(v.fix);
  EXPECT_EQ(v.date, "311299");
  EXPECT_EQ(position_line(v, PositionLabels()), "");

  // Empty latitude and speed fields leave their labels out of the line. Labels are copied as plain
  // text, so "%s%n" in one of them comes out as written.
  RmcFields partial = nmea_parse_rmc("$GPRMC,1,A,,N,2,E,,5,010100*00\r\n");
  PositionLabels labels{"LAT=", "LON=%s%n", "S=", "D="};
  EXPECT_EQ(position_line(partial, labels), "LON=%s%n2 D=5");
}

// Second 60 and fractional seconds are accepted. The function rejects hour 24, minute 60, a day
// past the end of its month, month 13, a time or date of the wrong length, and non-digits.
TEST(Nmea, RmcTime) {
  struct Case {
    std::string time, date;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"123519", "230394", true, 0},  // 2094: year 2000 + yy
      {"000000", "010170", true, 3155760000},
      {"235960", "311226", true, 1798761600},  // a leap second
      {"120000.00", "130126", true, 1768305600},
      {"240000", "010100", false, 0},
      {"126000", "010100", false, 0},
      {"120000", "310226", false, 0},  // 31 February
      {"120000", "001326", false, 0},
      {"12000", "010126", false, 0},
      {"120000", "0101260", false, 0},
      {"", "010126", false, 0},
      {"1200a0", "010126", false, 0},
  };
  for (const auto& c : cases) {
    RmcFields f;
    f.time = c.time;
    f.date = c.date;
    // -1 shows whether a failed call still writes its output.
    int64_t s = -1;
    EXPECT_EQ(rmc_utc_seconds(f, &s), c.ok) << c.time << " " << c.date;
    // A seconds value of 0 marks cases whose result is only checked for ok, such as the year 2094.
    if (c.ok && c.seconds != 0) {
      EXPECT_EQ(s, c.seconds) << c.time << " " << c.date;
    }
  }
}

// Readings as they arrive, (GPS time, monotonic second), with whether each
// runs the clock script; tolerance 300 s.
TEST(ClockSyncGuard, HoldsBackOnlyReadingsThatAgreeWithTheLastRun) {
  constexpr int64_t k2019 = 1553342400;  // 23/03/2019 12:00:00
  constexpr int64_t kRight = 1800000000;
  struct Step {
    int64_t gps, mono;
    bool runs;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a stale date, then the right time at once",
       {{k2019, 100, true}, {kRight, 100, true}, {kRight + 1, 101, false}}},
      {"a script that fails: the same time again each second, then after the pause",
       {{kRight, 100, true}, {kRight + 1, 101, false}, {kRight + 30, 130, false},
        {kRight + 59, 159, false}, {kRight + 60, 160, true}, {kRight + 61, 161, false}}},
      {"jitter within the tolerance is the same time",
       {{kRight, 100, true}, {kRight + 250, 101, false}, {kRight - 250, 102, false}}},
      {"beyond the tolerance it is another",
       {{kRight, 100, true}, {kRight + 302, 101, true}, {kRight, 102, true}}},
      {"back and forth between two times runs each change",
       {{k2019, 100, true}, {kRight, 101, true}, {k2019 + 2, 102, true}}},
  };
  // Each case starts with a fresh guard. A reading is held back when its GPS time matches the last
  // run's time plus the monotonic seconds since, within the tolerance, and fewer than 60 s have
  // passed; after 60 s the same time runs again.
  for (const Case& c : cases) {
    ClockSyncGuard g;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      EXPECT_EQ(g.should_run(st.gps, st.mono, 300), st.runs) << c.what << ", reading " << i;
    }
  }
  // A tolerance of 0 still takes a second's rounding as the same time.
  ClockSyncGuard g;
  // Worked case: after kRight at 10, the expected time at 11 is kRight+1. kRight+2 is 1 s off and
  // is held back; at 12 the expected time is kRight+2, so kRight+5 is 3 s off and runs.
  EXPECT_TRUE(g.should_run(kRight, 10, 0));
  EXPECT_FALSE(g.should_run(kRight + 2, 11, 0));
  EXPECT_TRUE(g.should_run(kRight + 5, 12, 0));
}

}  // namespace
}  // namespace dv
