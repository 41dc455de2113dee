// The alarm board's serial protocol: 3-byte packets [address, data,
// checksum], checksum = (address + data) mod 256.
//
//   probe   data 0xC0          answer [reply address, 0x30..0x3F, sum]
//   poll    data 0x80          answer [reply address, 0x10..0x1F, sum]
//   outputs data 0x00..0x3F    bits 0..3 camera 0..3 records, 0x30 general event
//
// Bits 0..3 of an answer's data are inputs 0..3. Pure code over bytes: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dv {

constexpr uint8_t kBoardProbe = 0xC0;
constexpr uint8_t kBoardPoll = 0x80;
constexpr uint8_t kBoardGeneralEvent = 0x30;
constexpr size_t kBoardPacketSize = 3;
constexpr int kBoardInputs = 4;

struct BoardPacket {
  uint8_t bytes[kBoardPacketSize];
};

BoardPacket board_packet(uint8_t address, uint8_t data);

// A window of three bytes whose checksum holds.
bool board_checksum_ok(const uint8_t* window);

// Looks through the bytes for an answer to a probe (a window whose checksum
// holds and whose data is 0x30..0x3F). True with its address and data byte.
bool board_find_probe_reply(const uint8_t* bytes, size_t n, uint8_t* reply_address, uint8_t* data);

// The status packets of a byte stream. A 3-byte window slides over the bytes
// received: a window is a status packet when its checksum holds, its first
// byte is the reply address and its data is 0x10..0x1F; any other byte is
// skipped. Bytes at the end that may still begin a packet are kept for the
// next call, so an answer split across two reads is not lost.
class BoardReceiver {
 public:
  explicit BoardReceiver(uint8_t reply_address = 0) : reply_address_(reply_address) {}
  void set_reply_address(uint8_t a) { reply_address_ = a; }
  void clear() { kept_ = 0; }

  // Takes n bytes; writes the status bytes found (at most max) to statuses
  // and returns how many. Packets beyond max are dropped.
  size_t feed(const uint8_t* bytes, size_t n, uint8_t* statuses, size_t max);

  size_t kept() const { return kept_; }

 private:
  uint8_t reply_address_;
  uint8_t kept_bytes_[kBoardPacketSize - 1] = {};
  size_t kept_ = 0;
};

// Whether input n (0..3) is active in a status or probe answer: its bit, or
// the bit inverted when the input's polarity setting (lock) is 0.
bool board_input_active(uint8_t data, int n, int lock);

// The output byte: bit n for each camera that records, 0x30 for the general
// event.
uint8_t board_output_bits(const bool camera_records[4], bool general_event);

// An alarm text from its configured pattern: every "%s" becomes the input's
// name and "%%" a single '%'; anything else, other '%' sequences included,
// stays as written. The pattern is never handed to printf.
std::string alarm_text(const std::string& pattern, const std::string& name);

}  // namespace dv
