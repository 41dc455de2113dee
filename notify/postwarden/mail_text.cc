/*
 * Turns the values postwarden gathers into mail text: template words, size and disc figures,
 * base64 bodies, encoded header words, and the MIME head and part headers. base64_raw does the
 * encoding both for base64_append's 60-character lines and for encoded_header's words. The three
 * date texts all go through local_time_text. The functions keep no state and touch no files, so
 * each result depends only on its arguments and, for dates, the local time zone.
 */
#include "notify/postwarden/mail_text.h"

#include <cinttypes>
#include <cstdio>

namespace pw {

namespace {

// Looks the piece up by exact, case-sensitive match in a table of pointers to TemplateWords
// members; any other text, the empty piece included, gives nullptr.
const std::string* word_value(std::string_view piece, const TemplateWords& w) {
  struct Entry {
    const char* name;
    const std::string TemplateWords::*value;
  };
  static constexpr Entry kWords[] = {
      {"zarn_name", &TemplateWords::zarn_name},
      {"event_desc", &TemplateWords::event_desc},
      {"event_source", &TemplateWords::event_source},
      {"event_msg", &TemplateWords::event_msg},
      {"cur_date", &TemplateWords::cur_date},
      {"record_start", &TemplateWords::record_start},
      {"record_end", &TemplateWords::record_end},
      {"disk_used", &TemplateWords::disk_used},
      {"disk_used_perc", &TemplateWords::disk_used_perc},
      {"disk_free", &TemplateWords::disk_free},
  };
  for (const Entry& e : kWords) {
    if (piece == e.name) return &(w.*e.value);
  }
  return nullptr;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Plain base64 of n bytes, no line breaks.
void base64_raw(std::string* out, const uint8_t* p, size_t n) {
  // Each whole 3-byte group gives four characters; the 0, 1 or 2 bytes left over are handled after
  // the loop.
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  // With one byte left, its 8 bits fill two characters and "==" pads the group to four.
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->append("==");
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back('=');
  }
}

// Bytes of the UTF-8 sequence a lead byte starts (1 for ASCII and for bytes
// that cannot lead).
size_t utf8_sequence_length(uint8_t b) {
  // Continuation bytes 0x80-0xBF and bytes 0xFE-0xFF fall through to 1, so a stray byte is taken
  // alone and scanning always advances.
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xF8 && b <= 0xFB) return 5;
  if (b >= 0xFC && b <= 0xFD) return 6;
  return 1;
}

std::string local_time_text(time_t t, const char* fmt) {
  struct tm tm {};
  // A time that localtime_r cannot convert gives the empty string.
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  // strftime returns 0 when the text would not fit in 64 bytes, which also gives an empty string.
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

// Each text between dollars, and the text before the first and after the last, is one piece; e.g.
// "$zarn_name$: x" gives "", "zarn_name" and ": x". A piece is matched wherever it stands, so a
// bare zarn_name with no dollars is replaced as well.
std::string expand_template(std::string_view tmpl, const TemplateWords& w) {
  std::string out;
  out.reserve(tmpl.size());
  size_t start = 0;
  while (true) {
    size_t dollar = tmpl.find('$', start);
    std::string_view piece = tmpl.substr(
        start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start);
    if (const std::string* v = word_value(piece, w)) {
      out += *v;
    } else {
      out += piece;
    }
    // The piece after the last '$' has already been copied by the time npos ends the loop.
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  return out;
}

std::string load_body_template(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    // A backslash at the very end, or before any other character, is copied as it is.
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      out += " \n";
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string size_form(uint64_t bytes, const SizeUnits& units) {
  constexpr uint64_t kG = uint64_t{1} << 30;
  constexpr uint64_t kM = uint64_t{1} << 20;
  uint64_t unit = 1;
  const std::string* word = &units.byte;
  // The thresholds are strict, so exactly 1 MiB stays in bytes. E.g. 3 << 29 is above 1 GiB: 1
  // whole, and a remainder of 2^29 x 100 / 2^30 = 50 gives "1.50 ".
  if (bytes > kG) {
    unit = kG;
    word = &units.gbyte;
  } else if (bytes > kM) {
    unit = kM;
    word = &units.mbyte;
  }
  char num[48];
  if (unit == 1) {
    snprintf(num, sizeof num, "%" PRIu64 ".0 ", bytes);
  } else {
    // The remainder is below 2^30, so x 100 stays far inside 64 bits.
    snprintf(num, sizeof num, "%" PRIu64 ".%02u ", bytes / unit,
             static_cast<unsigned>((bytes % unit) * 100 / unit));
  }
  return num + *word;
}

DiscStats disc_stats(uint64_t total_blocks, uint64_t free_blocks, uint64_t avail_blocks,
                     uint64_t block_size) {
  DiscStats s;
  // Free above total yields 0 used rather than a wrapped-around value.
  uint64_t used_blocks = total_blocks > free_blocks ? total_blocks - free_blocks : 0;
  s.used = used_blocks * block_size;
  s.available = avail_blocks * block_size;
  // On blocks, not bytes: the same ratio without the risk of overflowing.
  uint64_t all = used_blocks + avail_blocks;
  // Rounds half up in integers: 600 used of 900 blocks gives (120000 + 900) / 1800 = 67; an
  // all-zero disc keeps percent at 0.
  if (all > 0) s.percent = static_cast<int>((used_blocks * 200 + all) / (2 * all));
  return s;
}

void base64_append(std::string* out, const uint8_t* p, size_t n) {
  // Reserves room for four characters per started group plus a line feed per line; it is only a
  // size hint.
  out->reserve(out->size() + (n + 2) / 3 * 4 + n / kBase64LineInput + 2);
  // Each line encodes kBase64LineInput (45) bytes as 60 characters and a line feed, and the last
  // line takes what remains; e.g. 100 bytes give lines of 60, 60 and 16 characters. Empty input
  // appends nothing.
  for (size_t i = 0; i < n; i += kBase64LineInput) {
    size_t len = n - i < kBase64LineInput ? n - i : kBase64LineInput;
    base64_raw(out, p + i, len);
    out->push_back('\n');
  }
}

std::string encoded_header(std::string_view text, std::string_view charset) {
  constexpr size_t kPieceMax = 45;
  constexpr size_t kPadTo = 44;
  std::string out = "\"";
  size_t pos = 0;
  bool first = true;
  // Empty text skips the loop, giving just the two quotes and the line feed.
  while (pos < text.size()) {
    size_t end = pos;
    // Grows the piece by whole sequences until the next one would take it past 45 bytes; a
    // sequence that claims more bytes than remain is cut to the remainder.
    while (end < text.size()) {
      size_t len = utf8_sequence_length(static_cast<uint8_t>(text[end]));
      if (len > text.size() - end) len = text.size() - end;
      // A sequence longer than a whole piece can never fit: cut it rather
      // than loop for ever.
      if (end + len - pos > kPieceMax) {
        if (end == pos) end = pos + kPieceMax;
        break;
      }
      end += len;
    }
    std::string piece(text.substr(pos, end - pos));
    pos = end;
    // Every piece but the last that is shorter than 44 bytes gets blanks: 43 ASCII bytes followed
    // by a 4-byte sequence (47 > 45) leave a 43-byte piece, padded to 44.
    if (pos < text.size() && piece.size() < kPadTo) piece.append(kPadTo - piece.size(), ' ');
    if (!first) out += ' ';
    first = false;
    out += "=?";
    out += charset;
    out += "?B?";
    base64_raw(&out, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    out += "?=";
  }
  out += "\"\n";
  return out;
}

std::string date_words(time_t t) { return local_time_text(t, "%T %d/%m/%Y"); }
std::string date_name(time_t t) { return local_time_text(t, "%Y-%m-%d-%H-%M"); }
std::string date_header(time_t t) { return local_time_text(t, "%a %b %e %H:%M:%S %Y"); }

namespace {

// A header value on one line: a CR or LF from the settings would end the
// header and let the rest pose as headers of its own.
std::string one_line(std::string s) {
  for (char& ch : s) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return s;
}

}  // namespace

std::string mail_head(const MailHead& m) {
  std::string out;
  out.reserve(1024 + m.body.size() + m.subject.size() * 2);
  const std::string device = one_line(m.device);
  out += "To: " + one_line(m.to) + "\n";
  out += "From: \"" + device + "\" <" + one_line(m.sender) + ">\n";
  // encoded_header ends its result with a line feed, so none is added here.
  out += "Subject: " + encoded_header(m.subject, m.charset);
  out += "Date: " + date_header(m.time) + "\n";
  out += "Mime-Version: 1.0\n";
  // Made of the time cut to 32 bits, the caller's random number and the device name; the device
  // has been through one_line, so the ID stays on one line.
  out += "Message-ID: " + std::to_string(static_cast<uint32_t>(m.time)) + "-" +
         std::to_string(m.random) + "@" + device + "\n";
  out += "X-Mailer: Zarn3 postwarden\n";
  out += std::string("Content-Type: multipart/mixed; boundary=\"") + kBoundary + "\"\n";
  out += "Content-Disposition: inline\n";
  // This boundary line opens the text part; each attachment part begins with its own boundary from
  // attachment_head.
  out += std::string("\n\n--") + kBoundary + "\n";
  out += "Content-Type: text/plain; charset=" + one_line(m.charset) + "\n";
  out += "Content-Disposition: inline\n";
  out += "\n";
  // The body is copied as given; its line ends are left unchanged.
  out += m.body;
  out += "\n\n";
  return out;
}

std::string attachment_head(AttachmentKind kind, std::string_view source, std::string_view date,
                            std::string_view charset) {
  // source and date reach the headers only base64-encoded inside encoded_header, so line ends in
  // them cannot start new header lines.
  std::string base = std::string(source) + "-" + std::string(date);
  std::string out = std::string("\n\n--") + kBoundary + "\n";
  if (kind == AttachmentKind::kSnapshot) {
    // A snapshot's type name ends in .jpg and its file name in .jpeg; a clip uses one .avi name
    // for both.
    out += "Content-Type: image/jpeg; name=" + encoded_header(base + ".jpg", charset);
    out += "Content-Disposition: attachment; filename=" + encoded_header(base + ".jpeg", charset);
  } else {
    std::string name = encoded_header(base + ".avi", charset);
    out += "Content-Type: video/avi; name=" + name;
    out += "Content-Disposition: attachment; filename=" + name;
  }
  out += "Content-Transfer-Encoding: base64\n\n";
  return out;
}

}  // namespace pw
