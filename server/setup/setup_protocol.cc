/*
 * Recognizes command lines by their endings in a fixed table and runs a byte-by-byte state machine
 * that turns a stream into events. A line naming a transfer command moves the receiver to waiting
 * for LENGTH=, and an accepted length moves it to collecting exactly that many payload bytes. The
 * finished payload, or a refused or zero length, returns it to commands. feed stops at each event
 * so the caller can act before more bytes are read. The partial line and payload live in the
 * receiver between calls, so input may be split anywhere.
 */
#include "server/setup/setup_protocol.h"

#include <cstring>

namespace dv::setup {
namespace {

// Links a command to its text and transfer code, where -1 marks a command without a payload.
struct CommandEntry {
  Command command;
  const char* text;
  int code;
};

// Line ends are compared in this order.
constexpr CommandEntry kCommands[] = {
    {Command::kGetConfig, "GET CONFIG", -1},
    {Command::kGetMd5OfConfig, "GET MD5 OF CONFIG", -1},
    {Command::kGetRsConfig, "GET RS CONFIG", -1},
    {Command::kGetTimerConfig, "GET TIMER CONFIG", -1},
    {Command::kGetUserConfig, "GET USER CONFIG", -1},
    {Command::kGetReport, "GET REPORT", -1},
    {Command::kPutConfig, "PUT CONFIG", kXferConfig},
    {Command::kPutNetConfig, "PUT NET CONFIG", kXferNet},
    {Command::kPutTimeConfig, "PUT TIME CONFIG", kXferTime},
    {Command::kPutDiskConfig, "PUT DISK CONFIG", kXferDisk},
    {Command::kPutRsConfig, "PUT RS CONFIG", kXferRs},
    {Command::kPutTimerConfig, "PUT TIMER CONFIG", kXferTimer},
    {Command::kPutUserConfig, "PUT USER CONFIG", kXferUser},
    {Command::kPutSoftConfig, "PUT SOFT CONFIG", kXferSoft},
    {Command::kAdjustVideo, "ADJUST VIDEO", kXferAdjustVideo},
    {Command::kResetSettings, "RESET SETTINGS", -1},
    {Command::kInstallDeb, "INSTALL DEB", kXferInstallDeb},
    {Command::kGetNetConfig, "GET NET CONFIG", -1},
    {Command::kGetTimeConfig, "GET TIME CONFIG", -1},
    {Command::kGetDiskConfig, "GET DISK CONFIG", -1},
    {Command::kGetSoftConfig, "GET SOFT CONFIG", -1},
    {Command::kDoFormat, "DO FORMAT", -1},
    {Command::kDoFormatUsb, "DO FORMAT USB", -1},
    {Command::kGetFormatUsbInfo, "GET FORMAT USB INFO", -1},
    {Command::kDoReboot, "DO REBOOT", -1},
    {Command::kDoClearEmails, "DO CLEAR EMAILS", -1},
    {Command::kSendTestEmail, "SEND TEST EMAIL", -1},
    {Command::kFixSettings, "FIX SETTINGS", -1},
};

// Linear search; kNone and any command not in the table give null.
const CommandEntry* entry_of(Command c) {
  for (const CommandEntry& e : kCommands) {
    if (e.command == c) return &e;
  }
  return nullptr;
}

bool ends_with_crlf(std::string_view s) {
  return s.size() >= 2 && s[s.size() - 2] == '\r' && s[s.size() - 1] == '\n';
}

}  // namespace

// Only the end of the line, without CR LF, is compared, so any prefix is allowed: "xyzGET
// CONFIG\r\n" is GET CONFIG. A trailing space, lower case or a bare LF gives kNone.
Command match_command(std::string_view line) {
  if (!ends_with_crlf(line)) return Command::kNone;
  std::string_view body = line.substr(0, line.size() - 2);
  for (const CommandEntry& e : kCommands) {
    size_t n = std::strlen(e.text);
    if (body.size() >= n && body.substr(body.size() - n) == e.text) return e.command;
  }
  return Command::kNone;
}

const char* command_text(Command c) {
  const CommandEntry* e = entry_of(c);
  return e != nullptr ? e->text : "";
}

int transfer_code(Command c) {
  const CommandEntry* e = entry_of(c);
  return e != nullptr ? e->code : -1;
}

// "LENGTH=" must start the line, and the rest may only be digits, with no sign or spaces. The
// value is checked against the cap after each digit, so a long digit run can't overflow.
// "LENGTH=99999999999999999999999" is refused at its eighth digit, since 99999999 is above
// 67108864.
LengthParse parse_length_line(std::string_view line, int64_t* value) {
  constexpr std::string_view kPrefix = "LENGTH=";
  if (line.size() <= 6 || line.substr(0, kPrefix.size()) != kPrefix) {
    return LengthParse::kNotLengthLine;
  }
  std::string_view digits = line.substr(kPrefix.size());
  // CR LF is stripped only when present, so "LENGTH=5" without a line end also parses.
  if (ends_with_crlf(digits)) digits.remove_suffix(2);
  if (digits.empty()) return LengthParse::kRefused;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return LengthParse::kRefused;  // also a sign
    v = v * 10 + (c - '0');
    if (v > kMaxPayload) return LengthParse::kRefused;
  }
  *value = v;
  return LengthParse::kValue;
}

// At least three bytes are needed, so a bare CR LF doesn't complete a line and stays as the start
// of the next one.
bool CommandReceiver::line_complete() const { return line_.size() >= 3 && ends_with_crlf(line_); }

// Outside payload mode it takes one byte per step; in payload mode it copies in bulk. It returns
// right after the byte that completed an event, so the event's data holds until the next call.
size_t CommandReceiver::feed(const char* data, size_t n, Event* ev) {
  *ev = Event();
  size_t i = 0;
  while (i < n) {
    if (mode_ == kPayload) {
      // Payload bytes skip line scanning, so CR LF or command text inside a payload stays data.
      size_t want = static_cast<size_t>(length_) - payload_.size();
      size_t take = n - i < want ? n - i : want;
      payload_.append(data + i, take);
      i += take;
      // The receiver is back in command mode before the caller sees the payload.
      if (payload_.size() == static_cast<size_t>(length_)) {
        ev->type = Event::kPayloadDone;
        ev->command = pending_;
        ev->code = transfer_code(pending_);
        ev->length = length_;
        mode_ = kCommands;
        pending_ = Command::kNone;
        return i;
      }
      continue;
    }
    // line_ carries a partial line across calls, so a command may arrive split over several reads.
    line_.push_back(data[i++]);
    if (!line_complete()) {
      // A line that fills the buffer without an end is dropped; what
      // follows starts a new one.
      if (line_.size() >= kLineMax) line_.clear();
      continue;
    }
    std::string line;
    line.swap(line_);
    // While waiting for a length, any other complete line is skipped, even one naming a command.
    // So noise between a command and its LENGTH= is ignored.
    if (mode_ == kAwaitLength) {
      int64_t v = 0;
      switch (parse_length_line(line, &v)) {
        case LengthParse::kNotLengthLine:
          continue;
        case LengthParse::kRefused:
          ev->type = Event::kLengthRefused;
          ev->command = pending_;
          mode_ = kCommands;
          pending_ = Command::kNone;
          return i;
        case LengthParse::kValue:
          break;
      }
      ev->command = pending_;
      ev->code = transfer_code(pending_);
      ev->length = v;
      // Only zero reaches here, since the parser refuses signs; the transfer ends without a
      // payload.
      if (v < 1) {
        ev->type = Event::kLengthDropped;
        mode_ = kCommands;
        pending_ = Command::kNone;
        return i;
      }
      length_ = v;
      payload_.clear();
      ev->type = Event::kPayloadStart;
      mode_ = kPayload;
      return i;
    }
    Command c = match_command(line);
    if (c == Command::kNone) continue;
    ev->type = Event::kCommand;
    ev->command = c;
    ev->code = transfer_code(c);
    // Only transfer commands change the mode; other commands are just reported for the caller to
    // run.
    if (ev->code >= 0) {
      pending_ = c;
      mode_ = kAwaitLength;
    }
    return i;
  }
  return i;
}

}  // namespace dv::setup
