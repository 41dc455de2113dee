/*
 * Pure byte code of the alarm board protocol. Packets are built with their additive checksum, and
 * three-byte windows are checked against it. Probe answers are found in one buffer, while
 * BoardReceiver finds status answers across successive reads by keeping up to two trailing bytes
 * between calls. The file also turns answer bits into input states and camera flags into the
 * output byte, and expands alarm texts without printf.
 */
#include "peripherals/serialalarm/board_protocol.h"

#include <cstring>

namespace dv {

BoardPacket board_packet(uint8_t address, uint8_t data) {
  // The sum wraps in 8 bits: 0xF0 + 0x35 = 0x125 is sent as 0x25.
  return BoardPacket{{address, data, static_cast<uint8_t>(address + data)}};
}

bool board_checksum_ok(const uint8_t* w) { return static_cast<uint8_t>(w[0] + w[1]) == w[2]; }

bool board_find_probe_reply(const uint8_t* bytes, size_t n, uint8_t* reply_address, uint8_t* data) {
  // Writing i + 3 <= n avoids underflow when n < 3. The first window that matches is returned.
  for (size_t i = 0; i + kBoardPacketSize <= n; ++i) {
    const uint8_t* w = bytes + i;
    if (board_checksum_ok(w) && (w[1] & 0xF0) == 0x30) {
      *reply_address = w[0];
      *data = w[1];
      return true;
    }
  }
  return false;
}

size_t BoardReceiver::feed(const uint8_t* bytes, size_t n, uint8_t* statuses, size_t max) {
  size_t found = 0;
  // The bytes kept from before, then the new ones, looked at through one
  // window without copying the new ones.
  auto at = [&](size_t i) { return i < kept_ ? kept_bytes_[i] : bytes[i - kept_]; };
  size_t total = kept_ + n;
  size_t i = 0;
  // A match consumes all three bytes. Any other window moves on by one byte, so the stream
  // resynchronises after a lost or damaged byte.
  while (i + kBoardPacketSize <= total) {
    uint8_t w[kBoardPacketSize] = {at(i), at(i + 1), at(i + 2)};
    if (w[0] == reply_address_ && board_checksum_ok(w) && (w[1] & 0xF0) == 0x10) {
      // Packets beyond max are still consumed, only not stored.
      if (found < max) statuses[found++] = w[1];
      i += kBoardPacketSize;
    } else {
      ++i;
    }
  }
  // The loop leaves total - i at 2 or fewer. The tail is copied to rest first because at() reads
  // kept_bytes_, which memcpy overwrites.
  uint8_t rest[kBoardPacketSize - 1];
  size_t keep = total - i;
  for (size_t k = 0; k < keep; ++k) rest[k] = at(i + k);
  std::memcpy(kept_bytes_, rest, keep);
  kept_ = keep;
  return found;
}

bool board_input_active(uint8_t data, int n, int lock) {
  bool bit = (data >> n) & 1;
  return lock == 0 ? !bit : bit;
}

uint8_t board_output_bits(const bool camera_records[4], bool general_event) {
  uint8_t m = 0;
  for (int n = 0; n < 4; ++n) {
    if (camera_records[n]) m |= static_cast<uint8_t>(1u << n);
  }
  if (general_event) m |= kBoardGeneralEvent;
  return m;
}

// A lone '%' at the end, or one followed by another character, is copied as it is.
std::string alarm_text(const std::string& pattern, const std::string& name) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += name;
        ++i;
        continue;
      }
      if (pattern[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace dv
