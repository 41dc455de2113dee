// The configuration digest: memhub condenses /etc/streams.ini and a few small
// system files into one compact record in the shared segment, and in the same
// pass fills its own per-stream tables and global settings.
//
// Layout (all integers little-endian):
//   0  u32 magic 0xB505B5B5
//   4  u16 trailer offset (header + device id + stream records)
//   6  u16 trailer length (first tag byte through the last NUL)
//   8  device id, NUL-terminated
//      stream records in ascending stream number:
//        u8 number, u8 type bits, codec\0 (<= 9), name\0 (<= 79), params\0 (<= 255)
//      trailer: tags 1..8, each one tag byte and a NUL-terminated string
// The whole digest never exceeds 65535 bytes; a stream record that would push
// it over is left out (and its stream is not configured), and a parameter
// piece that would push a parameter string over 255 bytes is left out whole.
//
// The pass has two halves: digest_read_config() reads the files into a plain
// DigestContent (and the settings), digest_encode() turns that into bytes
// without touching anything else, so the byte format can be checked on its
// own. Every line the pass logs goes through dv::log_msg. Not thread-safe (it
// is only ever run by memhub's single thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/hubclient/hub_protocol.h"

// The hub's per-stream tables, rebuilt by every pass.
struct HubStreamTables {
  uint8_t configured[HUB_STREAM_COUNT];  // 1 when the stream has a record in the digest
  uint8_t type_bits[HUB_STREAM_COUNT];   // T_* bits, 0 when undefined or switched off
  int8_t alarm[HUB_STREAM_COUNT];        // -1 never an alarm, 0 as sent, +1 always
};

// Global settings taken in the same pass.
struct HubSettings {
  int32_t gop;                              // frames between GOP marks (75 when missing or < 1)
  char prefix[HUB_DIGEST_TEXT_MAX + 1];     // archive prefix, always ending in "/"
  char device_id[HUB_DIGEST_TEXT_MAX + 1];  // [common] DeviceID
};

// Where the pass reads from: logical system paths (resolved through
// dv::sys_path). The defaults are the system's files.
struct DigestSources {
  const char* streams_ini = "/etc/streams.ini";
  const char* timer_ini = "/etc/timer.ini";
  const char* tz = "/etc/TZ";
  const char* cserv = "/etc/cserv";
  const char* time_cfg = "/etc/time.cfg";
};

constexpr int32_t HUB_DEFAULT_GOP = 75;
inline constexpr const char* HUB_DEFAULT_PREFIX = "/videodata/";
inline constexpr const char* HUB_DEFAULT_DEVICE_ID = "VideoServer";

// One stream record as its [stream_N] section gave it.
struct DigestStreamEntry {
  int number = 0;         // 0..255
  uint8_t type_bits = 0;  // T_* bits, 0 when undefined or switched off
  int8_t alarm = 0;       // -1 never an alarm, 0 as sent, +1 always
  std::string codec;      // at most HUB_DIGEST_CODEC_MAX characters
  std::string name;       // at most HUB_DIGEST_NAME_MAX
  std::string params;     // at most HUB_DIGEST_PARAMS_MAX
};

// Everything the digest holds, apart from where it came from.
struct DigestContent {
  std::string device_id;                   // at most HUB_DIGEST_TEXT_MAX characters
  std::vector<DigestStreamEntry> streams;  // strictly ascending numbers
  std::string trailer[HUB_TAG_COUNT];      // tags 1..8, each at most HUB_DIGEST_TEXT_MAX
};

// Reads the configuration into *content and *settings, logging every
// missing or refused piece as it goes. memsize is only logged. Returns 0, or
// -1 when the configuration file cannot be opened or holds no "stream_"
// section (*settings may then be partly set).
int digest_read_config(const DigestSources& src, int32_t memsize, DigestContent* content,
                       HubSettings* settings);

// Encodes content into dst (capacity bytes; at most 65535 are used) and fills
// *tables with the streams that got a record; touches nothing else (no file,
// no log). A stream record that would leave no room for the trailer is left
// out, its number appended to *left_out. Returns the digest's length, or -1
// when even the header, device id and trailer do not fit, or when content
// breaks the format: a stream number outside 0..255 or not above the one
// before, a text longer than its field or holding a NUL (*tables is then
// cleared and dst untouched).
int digest_encode(const DigestContent& content, uint8_t* dst, size_t capacity,
                  HubStreamTables* tables, std::vector<int>* left_out);

// Reads the configuration and encodes it: builds the digest into dst
// (capacity bytes; at most 65535 are used) and fills *tables and *settings.
// memsize is only logged. Returns the digest's length, or -1 when the
// configuration file cannot be opened or holds no "stream_" section (*tables
// is then cleared, *settings may be partly set).
int digest_build(const DigestSources& src, int32_t memsize, uint8_t* dst, size_t capacity,
                 HubStreamTables* tables, HubSettings* settings);
