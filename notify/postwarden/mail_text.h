// The texts of a notification: template expansion, disc sizes, the encoded
// header words, base64 bodies and the MIME layout of a postwarden mail.
//
// Everything here is pure (no files, no clock): the daemon gathers the
// values and these functions put them into bytes. Configuration texts are
// always data here, never formats: a '%' in a template, a device name or an
// event text comes out as it went in, and values of any length fit (every
// result is a std::string that grows as needed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace pw {

// The values of the template words. An empty value produces nothing.
struct TemplateWords {
  std::string zarn_name;       // device name
  std::string event_desc;      // event description (sensor text)
  std::string event_source;    // event source name
  std::string event_msg;       // alarm text
  std::string cur_date;        // event time, "%T %d/%m/%Y"
  std::string record_start;    // oldest archive time
  std::string record_end;      // newest archive time
  std::string disk_used;       // size form
  std::string disk_used_perc;  // integer
  std::string disk_free;       // size form
};

// Splits tmpl at every '$'; a piece that is one of the words is replaced by
// its value, any other piece is copied; the '$' characters are dropped.
std::string expand_template(std::string_view tmpl, const TemplateWords& w);

// The body template as loaded: every backslash-n pair becomes " \n".
std::string load_body_template(std::string_view raw);

// Unit words of the size form.
struct SizeUnits {
  std::string gbyte;
  std::string mbyte;
  std::string byte;
};

// "<whole>.<two digits, truncated> <unit>"; bytes up to 1 MiB as
// "<count>.0 <byte unit>".
std::string size_form(uint64_t bytes, const SizeUnits& units);

// Disc figures from statvfs counts.
struct DiscStats {
  uint64_t used = 0;       // (total - free) x block size
  uint64_t available = 0;  // blocks available to users x block size
  int percent = 0;         // used / (used + available) x 100, half up; 0 when both are 0
};
DiscStats disc_stats(uint64_t total_blocks, uint64_t free_blocks, uint64_t avail_blocks,
                     uint64_t block_size);

// Standard base64 of n bytes in lines of 60 characters, each ended by a line
// feed, appended to out. Feeding a long input in pieces whose lengths are
// multiples of 45 gives the same text as feeding it whole.
void base64_append(std::string* out, const uint8_t* p, size_t n);
constexpr size_t kBase64LineInput = 45;

// The encoded form of a header text: pieces of at most 45 bytes that never
// split a UTF-8 sequence, each but the last padded with blanks to 44 bytes
// when shorter, each "=?<charset>?B?<base64>?=", joined by blanks, all in
// double quotes and ended by a line feed.
std::string encoded_header(std::string_view text, std::string_view charset);

// Time texts of a mail, in the local time zone.
std::string date_words(time_t t);   // "%T %d/%m/%Y"
std::string date_name(time_t t);    // "%Y-%m-%d-%H-%M"
std::string date_header(time_t t);  // the C library's 24-character form

inline constexpr const char* kBoundary = "----=_NextPart_000_0006_01C71A2E.9C2F93D0";

// What the head of a mail needs.
struct MailHead {
  std::string to;       // smtp_to
  std::string device;   // deviceid
  std::string sender;   // address from /etc/ssmtp/revaliases
  std::string subject;  // expanded subject template
  std::string charset;
  time_t time = 0;      // event time
  uint32_t random = 0;  // Message-ID number
  std::string body;     // expanded body template
};

// Header lines, the text part and the body with its two line feeds: all that
// precedes the attachments (and the whole of an instant message).
std::string mail_head(const MailHead& m);

enum class AttachmentKind { kSnapshot, kClip };

// The part header of one attachment, before its base64 body. source is the
// source name, date the event time as date_name().
std::string attachment_head(AttachmentKind kind, std::string_view source, std::string_view date,
                            std::string_view charset);

}  // namespace pw
