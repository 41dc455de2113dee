// The setup service's request side: CR LF command lines, a transfer command
// announcing a payload with a "LENGTH=<n>" line, then exactly n payload
// bytes. The receiver turns a byte stream into events and knows nothing of
// sockets, files or services, so it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dv::setup {

// Every command, in the order the line ends are compared: the first
// command whose text ends the line wins.
enum class Command {
  kNone = -1,
  kGetConfig,
  kGetMd5OfConfig,
  kGetRsConfig,
  kGetTimerConfig,
  kGetUserConfig,
  kGetReport,
  kPutConfig,
  kPutNetConfig,
  kPutTimeConfig,
  kPutDiskConfig,
  kPutRsConfig,
  kPutTimerConfig,
  kPutUserConfig,
  kPutSoftConfig,
  kAdjustVideo,
  kResetSettings,
  kInstallDeb,
  kGetNetConfig,
  kGetTimeConfig,
  kGetDiskConfig,
  kGetSoftConfig,
  kDoFormat,
  kDoFormatUsb,
  kGetFormatUsbInfo,
  kDoReboot,
  kDoClearEmails,
  kSendTestEmail,
  kFixSettings,
};

// Transfer codes of the commands that carry a payload.
enum TransferCode {
  kXferConfig = 0,
  kXferNet = 1,
  kXferTime = 2,
  kXferRs = 3,
  kXferTimer = 4,
  kXferSoft = 5,
  kXferDisk = 6,
  kXferUser = 7,
  kXferAdjustVideo = 8,
  kXferInstallDeb = 9,
};

// The command a complete line (CR LF included) names, kNone for none.
Command match_command(std::string_view line);
// The command's text without CR LF ("GET CONFIG").
const char* command_text(Command c);
// Its transfer code, or -1 for a command without payload.
int transfer_code(Command c);

// The largest payload accepted. A payload is data the device keeps in
// memory whole; a client announcing more is refused, not trusted.
constexpr int64_t kMaxPayload = 64 * 1024 * 1024;

enum class LengthParse { kValue, kNotLengthLine, kRefused };
// A complete line in the "waiting for LENGTH=" state. kValue with *value set
// (0 included) for "LENGTH=" and decimal digits; kRefused for a negative,
// non-numeric or too large value; kNotLengthLine for any other line.
LengthParse parse_length_line(std::string_view line, int64_t* value);

struct Event {
  enum Type {
    kNothing,        // the bytes given are used up
    kCommand,        // a command line (a transfer command now waits for LENGTH=)
    kPayloadStart,   // LENGTH= accepted, payload bytes follow
    kPayloadDone,    // payload complete: code and payload are set
    kLengthDropped,  // LENGTH= below 1: the transfer is dropped, no reply
    kLengthRefused,  // LENGTH= not a number, negative or above the cap
  };
  Type type = kNothing;
  Command command = Command::kNone;
  int code = -1;
  int64_t length = 0;
};

class CommandReceiver {
 public:
  static constexpr size_t kLineMax = 256;
  enum Mode { kCommands = 1, kPayload = 2, kAwaitLength = 3 };

  // Consumes bytes from data until an event or the end of data; returns the
  // bytes consumed. Call again with the rest after acting on the event.
  size_t feed(const char* data, size_t n, Event* ev);

  Mode mode() const { return mode_; }
  // The payload once kPayloadDone was reported (owned by the receiver until
  // the next feed).
  std::string& payload() { return payload_; }

 private:
  bool line_complete() const;
  Mode mode_ = kCommands;
  std::string line_;
  Command pending_ = Command::kNone;
  int64_t length_ = 0;
  std::string payload_;
};

}  // namespace dv::setup
