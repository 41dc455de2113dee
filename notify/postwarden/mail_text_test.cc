/*
 * Unit tests for postwarden's pure mail-text functions, checked against literal expected strings.
 * Encoded headers are checked by decoding their pieces back with a small base64 reader. Date texts
 * are made fixed by setting TZ to UTC in the mail head layout test.
 */
#include "notify/postwarden/mail_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

namespace pw {
namespace {

// Runs base64_append on a string, starting from an empty result.
std::string b64(const std::string& s) {
  std::string out;
  base64_append(&out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return out;
}

TEST(Template, WordsReplacedDollarsDroppedOtherPiecesKept) {
  TemplateWords w;
  w.zarn_name = "cam";
  w.event_desc = "motion";
  w.event_source = "Door";
  w.cur_date = "10:00:00 01/02/2026";
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"$zarn_name$: $event_desc$", "cam: motion"},
      {"Alarm: $event_source$ at $cur_date$", "Alarm: Door at 10:00:00 01/02/2026"},
      {"no words", "no words"},
      {"$unknown$", "unknown"},
      {"$event_msg$|$disk_free$", "|"},  // absent values give nothing
      {"100% %s %n $zarn_name$", "100% %s %n cam"},
      {"$$", ""},
      {"", ""},
  };
  // Each '$' is dropped: "$unknown$" keeps only unknown, "$$" gives three empty pieces and so
  // nothing, and '%' passes through as plain text.
  for (const Case& c : cases) EXPECT_EQ(expand_template(c.tmpl, w), c.want) << c.tmpl;
}

TEST(Template, LongValuesGrowTheResult) {
  TemplateWords w;
  w.event_msg = std::string(100000, 'x');
  std::string tmpl;
  for (int i = 0; i < 20; ++i) tmpl += "$event_msg$";
  // 20 copies of a 100000-byte value give 2000000 bytes, so no fixed buffer limits the result.
  EXPECT_EQ(expand_template(tmpl, w).size(), 2000000u);
}

TEST(Template, BodyBackslashNBecomesBlankAndLineFeed) {
  EXPECT_EQ(load_body_template("a\\nb\\n"), "a \nb \n");
  // A backslash before another character, or at the end, stays as it is.
  EXPECT_EQ(load_body_template("c:\\x\\"), "c:\\x\\");
}

TEST(SizeForm, UnitsAndTruncatedFraction) {
  SizeUnits u{"GB", "MB", "bytes"};
  struct Case {
    uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0.0 bytes"},
      {1048576, "1048576.0 bytes"},  // not above 1 MiB
      {1048577, "1.00 MB"},
      {(uint64_t{3} << 19) * 3, "4.50 MB"},
      {(uint64_t{3} << 29), "1.50 GB"},
      {(uint64_t{1} << 30) + (uint64_t{1} << 30) / 100 * 99 + 5, "1.98 GB"},
      {uint64_t{1} << 50, "1048576.00 GB"},
  };
  // Fractions are truncated, not rounded: 2^30 + 2^30/100 x 99 + 5 leaves a remainder just under
  // 99 hundredths of a GiB, so "1.98"; 2^50 is 2^20 GiB, shown as 1048576.00.
  for (const Case& c : cases) EXPECT_EQ(size_form(c.bytes, u), c.want) << c.bytes;
}

TEST(DiscStats, PercentRoundsHalfUpAndEmptyDiscIsZero) {
  // 1000 - 400 = 600 blocks used, and 600 / (600 + 300) = 66.67% rounds to 67.
  DiscStats s = disc_stats(1000, 400, 300, 4096);
  EXPECT_EQ(s.used, 600u * 4096);
  EXPECT_EQ(s.available, 300u * 4096);
  EXPECT_EQ(s.percent, 67);  // 600 / 900 = 66.67
  EXPECT_EQ(disc_stats(8, 4, 4, 1).percent, 50);
  // 1 block used out of 1 + 199 is 0.5%, which rounds up to 1.
  EXPECT_EQ(disc_stats(200, 199, 199, 1).percent, 1);  // 0.5 rounds up
  EXPECT_EQ(disc_stats(0, 0, 0, 4096).percent, 0);
  // Free above total clamps used to 0.
  EXPECT_EQ(disc_stats(10, 20, 0, 512).used, 0u);  // free above total
}

TEST(Base64, StandardAlphabetPaddingAndSixtyCharacterLines) {
  // Empty input gives no line at all, not even a line feed.
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg==\n");
  EXPECT_EQ(b64("fo"), "Zm8=\n");
  EXPECT_EQ(b64("foo"), "Zm9v\n");
  EXPECT_EQ(b64("\xff\xfe\xfd"), "//79\n");
  std::string in(100, 'a');
  // 100 bytes split as 45, 45 and 10: two 60-character lines and one of 16 characters, each ended
  // by its line feed.
  std::string out = b64(in);
  std::string line;
  for (int i = 0; i < 15; ++i) line += "YWFh";
  EXPECT_EQ(out.substr(0, 61), line + "\n");
  size_t first_lf = out.find('\n');
  EXPECT_EQ(first_lf, 60u);
  EXPECT_EQ(out.find('\n', 61), 121u);
  EXPECT_EQ(out.size(), 60u + 1 + 60 + 1 + 16 + 1);
  // Pieces of whole lines join into the same text.
  std::string big(45 * 3 + 7, 'q');
  std::string joined;
  // 90 bytes make two whole lines, so the second call starts a fresh line exactly where the single
  // call would.
  base64_append(&joined, reinterpret_cast<const uint8_t*>(big.data()), 90);
  base64_append(&joined, reinterpret_cast<const uint8_t*>(big.data()) + 90, big.size() - 90);
  EXPECT_EQ(joined, b64(big));
}

TEST(EncodedHeader, ShortSubjectIsOneWordInQuotes) {
  EXPECT_EQ(encoded_header("cam: motion", "utf-8"), "\"=?utf-8?B?Y2FtOiBtb3Rpb24=?=\"\n");
  // Empty text gives the quotes alone, with no encoded word.
  EXPECT_EQ(encoded_header("", "koi8-r"), "\"\"\n");
}

// Decodes the pieces of an encoded header back into their texts.
std::vector<std::string> pieces(const std::string& enc, const std::string& charset) {
  // Finds each "=?<charset>?B?" word and decodes its text up to the following "?=".
  std::vector<std::string> out;
  std::string prefix = "=?" + charset + "?B?";
  size_t pos = 0;
  while ((pos = enc.find(prefix, pos)) != std::string::npos) {
    pos += prefix.size();
    size_t end = enc.find("?=", pos);
    std::string b = enc.substr(pos, end - pos);
    std::string dec;
    // val collects 6 bits per character, and bits counts those beyond a full byte; starting at -8,
    // the second character (12 bits, bits 4) yields the first byte.
    int val = 0, bits = -8;
    for (char ch : b) {
      const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const char* f = strchr(a, ch);
      // Decoding stops at padding or at any character outside the alphabet.
      if (ch == '=' || f == nullptr) break;
      val = (val << 6) + static_cast<int>(f - a);
      bits += 6;
      if (bits >= 0) {
        dec.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    out.push_back(dec);
    pos = end + 2;
  }
  return out;
}

TEST(EncodedHeader, HundredAsciiBytesGiveThreePieces) {
  std::string s(100, 'A');
  // 100 bytes give pieces of 45, 45 and then 10; the last piece is not padded.
  std::string enc = encoded_header(s, "utf-8");
  auto p = pieces(enc, "utf-8");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].size(), 45u);
  EXPECT_EQ(p[1].size(), 45u);
  EXPECT_EQ(p[2].size(), 10u);
  EXPECT_EQ(enc.front(), '"');
  EXPECT_EQ(enc.substr(enc.size() - 2), "\"\n");
}

TEST(EncodedHeader, NeverSplitsUtf8AndPadsShortPieces) {
  // 44 ASCII bytes and a 3-byte sequence: the sequence moves to the next
  // piece, and the first (44 bytes) needs no padding.
  std::string s = std::string(44, 'a') + "\xe2\x82\xac" + "b";
  auto p = pieces(encoded_header(s, "utf-8"), "utf-8");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], std::string(44, 'a'));
  EXPECT_EQ(p[1],
            "\xe2\x82\xac"
            "b");
  // 43 ASCII bytes and a 4-byte sequence: the first piece is padded to 44.
  s = std::string(43, 'a') + "\xf0\x9f\x98\x80";
  p = pieces(encoded_header(s, "utf-8"), "utf-8");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], std::string(43, 'a') + " ");
  EXPECT_EQ(p[1], "\xf0\x9f\x98\x80");
  // A lead byte claiming more bytes than remain still ends.
  p = pieces(encoded_header("x\xfc", "utf-8"), "utf-8");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], "x\xfc");
}

TEST(MailHead, LayoutOfHeadersAndTextPart) {
  // Fixing TZ makes the date texts below independent of the machine's zone; the setenv lasts for
  // the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  MailHead m;
  m.to = "alarm@example.com";
  m.device = "cam";
  m.sender = "rec@example.com";
  m.subject = "cam: motion";
  m.charset = "utf-8";
  m.time = 1767225600;  // Thu Jan  1 00:00:00 2026
  m.random = 42;
  m.body = "Body %s %n";
  // The '%' signs in the body are copied as text.
  std::string want =
      "To: alarm@example.com\n"
      "From: \"cam\" <rec@example.com>\n"
      "Subject: \"=?utf-8?B?Y2FtOiBtb3Rpb24=?=\"\n"
      "Date: Thu Jan  1 00:00:00 2026\n"
      "Mime-Version: 1.0\n"
      "Message-ID: 1767225600-42@cam\n"
      "X-Mailer: Zarn3 postwarden\n"
      "Content-Type: multipart/mixed; boundary=\"----=_NextPart_000_0006_01C71A2E.9C2F93D0\"\n"
      "Content-Disposition: inline\n"
      "\n\n------=_NextPart_000_0006_01C71A2E.9C2F93D0\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "Content-Disposition: inline\n"
      "\n"
      "Body %s %n\n\n";
  EXPECT_EQ(mail_head(m), want);
  EXPECT_EQ(date_words(m.time), "00:00:00 01/01/2026");
  EXPECT_EQ(date_name(m.time), "2026-01-01-00-00");
}

TEST(MailHead, LineEndsInHeaderValuesCannotAddHeaders) {
  MailHead m;
  m.to = "a@example.com\r\nBcc: victim@example.com";
  m.device = "cam\nX-Evil: 1";
  m.sender = "r@example.com";
  m.charset = "utf-8";
  std::string head = mail_head(m);
  // CR and LF each become a blank, hence the two blanks before Bcc.
  EXPECT_NE(head.find("To: a@example.com  Bcc: victim@example.com\n"), std::string::npos);
  EXPECT_EQ(head.find("\nBcc:"), std::string::npos);
  EXPECT_EQ(head.find("\nX-Evil:"), std::string::npos);
}

TEST(MailHead, AttachmentHeadersNameSnapshotsAndClips) {
  std::string snap =
      attachment_head(AttachmentKind::kSnapshot, "Door", "2026-01-01-00-00", "utf-8");
  EXPECT_EQ(snap,
            "\n\n------=_NextPart_000_0006_01C71A2E.9C2F93D0\n"
            "Content-Type: image/jpeg; name=" +
                encoded_header("Door-2026-01-01-00-00.jpg", "utf-8") +
                "Content-Disposition: attachment; filename=" +
                encoded_header("Door-2026-01-01-00-00.jpeg", "utf-8") +
                "Content-Transfer-Encoding: base64\n\n");
  // A clip uses the same encoded .avi name for both type and file name, in the charset given.
  std::string clip = attachment_head(AttachmentKind::kClip, "Cam", "d", "latin1");
  EXPECT_NE(clip.find("Content-Type: video/avi; name=" + encoded_header("Cam-d.avi", "latin1")),
            std::string::npos);
  EXPECT_NE(clip.find("filename=" + encoded_header("Cam-d.avi", "latin1")), std::string::npos);
}

}  // namespace
}  // namespace pw
