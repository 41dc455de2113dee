// The one list of configuration keys: for every section of /etc/streams.ini,
// /etc/timer.ini and /etc/rsconfig.ini, its keys with their kind, the range
// the programs accept, what a program does with a value outside it, the value
// used when the key is missing and the program that reads it.
//
// The programs take their ranges and defaults from the named entries below,
// dvcheck reports a configuration against the whole table, and a test holds
// the default streams.ini to it, so the three cannot drift apart.
#pragma once

#include <cstdint>
#include <cstddef>

#include "lib/hubclient/hub_protocol.h"

namespace dv::cfg {

// Kinds of sections. Stream sections are told apart by their number: 0..3
// video, 16 and 17 audio, any other a text stream.
enum class Section : uint8_t {
  kCommon,
  kCamtap,
  kVideo,
  kAudio,
  kText,
  kSaver,
  kRsconfig,
  kSmtpMail,
  kIm,
  kGps,
  kServer,    // [video.online], [video.archive], ... : one network role each
  kNetSetup,  // [net.setup]: a role with the texts of configuration changes
  kTimerCommon,
  kTimerDay,
  kMqttBridge,  // [mqttbridge]: the home-automation bridge
  kRtspd,       // [rtspd]: live video for standard players over RTSP
};

enum class Type : uint8_t { kInt, kText };

// What the program does with a number outside lo..hi.
enum class Beyond : uint8_t {
  kClamp,    // uses the nearest end of the range
  kDefault,  // keeps the default
  kAsIs,     // uses it as it is; note says what follows
  kRefused,  // refuses it (stops, or leaves the stream off); note says which
};

struct Key {
  Section section;
  const char* name;  // for an indexed key the stem: "h" stands for h0..h<indexed>
  Type type;
  int32_t lo;  // numbers: accepted range
  int32_t hi;  // numbers: accepted range; texts: most characters kept (0 = any)
  Beyond beyond;
  int32_t def;              // number used when the key is missing (or 0 with zero_unset)
  const char* def_text;     // text used when the key is missing; null = none
  const char* reader;       // the program that reads the key
  const char* note;         // what a value outside the range leads to
  int32_t def_step = 0;     // per stream: def + def_step x (stream - first stream of the kind)
  bool zero_unset = false;  // 0 counts as not given: the default stays
  int8_t indexed = -1;      // >= 0: name<0..indexed>
  const char* shipped = nullptr;  // the default file's value where it is not the default

  // The default for stream (or any section when def_step is 0).
  constexpr int32_t default_for(int stream) const {
    return def + def_step * (stream - first_stream(section));
  }
  constexpr bool accepts(int32_t v) const { return v >= lo && v <= hi; }
  // The number the program works with for a value read from the file.
  constexpr int32_t apply(int32_t v, int stream = 0) const {
    if (zero_unset && v == 0) return default_for(stream);
    if (accepts(v)) return v;
    switch (beyond) {
      case Beyond::kClamp:
        return v < lo ? lo : hi;
      case Beyond::kDefault:
        return default_for(stream);
      case Beyond::kAsIs:
      case Beyond::kRefused:
        break;
    }
    return v;
  }
  constexpr Key with_shipped(const char* value) const {
    Key k = *this;
    k.shipped = value;
    return k;
  }
  constexpr Key with_step(int32_t step) const {
    Key k = *this;
    k.def_step = step;
    return k;
  }
  constexpr Key unset_by_zero() const {
    Key k = *this;
    k.zero_unset = true;
    return k;
  }

  static constexpr int first_stream(Section s) { return s == Section::kAudio ? 16 : 0; }
};

constexpr Key number(Section s, const char* name, int32_t lo, int32_t hi, Beyond beyond,
                     int32_t def, const char* reader, const char* note = nullptr) {
  return Key{s, name, Type::kInt, lo, hi, beyond, def, nullptr, reader, note};
}
// 0 = off, 1 = on; the programs take any nonzero value as on.
constexpr Key flag(Section s, const char* name, int32_t def, const char* reader) {
  return Key{s,          name,
             Type::kInt, 0,
             1,          Beyond::kAsIs,
             def,        nullptr,
             reader,     "any value other than 0 counts as 1"};
}
constexpr Key text(Section s, const char* name, int32_t max, const char* def, const char* reader) {
  return Key{s, name, Type::kText, 0, max, Beyond::kAsIs, 0, def, reader, nullptr};
}

constexpr int32_t kNoLimit = INT32_MAX;

// --- keys the programs take their rules from ------------------------------------

// [common]
inline constexpr Key kCommonMemsize = number(Section::kCommon, "memsize", HUB_MIN_MEMSIZE, kNoLimit,
                                             Beyond::kClamp, HUB_MIN_MEMSIZE, "memhub");
inline constexpr Key kCommonGop =
    number(Section::kCommon, "gop", 1, kNoLimit, Beyond::kDefault, 75, "memhub");

// [camtap]
inline constexpr Key kCamtapStatGops =
    number(Section::kCamtap, "stat_gops", 0, kNoLimit, Beyond::kClamp, 0, "camtap");

// [stream_0] .. [stream_3]
inline constexpr Key kVideoQuant =
    number(Section::kVideo, "quant", 2, 30, Beyond::kClamp, 4, "camtap");
inline constexpr Key kVideoBitrate =
    number(Section::kVideo, "bitrate", 0, kNoLimit, Beyond::kClamp, 0, "camtap")
        .with_shipped("384000");
inline constexpr Key kVideoMinquant =
    number(Section::kVideo, "minquant", 2, 30, Beyond::kClamp, 0, "camtap").with_shipped("3");
inline constexpr Key kVideoMaxquant =
    number(Section::kVideo, "maxquant", 2, 30, Beyond::kClamp, 0, "camtap").with_shipped("20");
inline constexpr Key kVideoFdiv =
    number(Section::kVideo, "fdiv", 1, kNoLimit, Beyond::kDefault, 1, "camtap").unset_by_zero();
// Event keys of video and audio streams. dval: motion or sound is an event
// when the level (0..63) exceeds dval / 2.
inline constexpr Key kVideoDval =
    number(Section::kVideo, "dval", 1, 125, Beyond::kAsIs, 128, "camtap",
           "motion is reported for every picture (below 1) or never (above 125)")
        .unset_by_zero()
        .with_shipped("16");
inline constexpr Key kVideoDrep =
    number(Section::kVideo, "drep", 1, 255, Beyond::kDefault, 128, "camtap")
        .with_step(1)
        .unset_by_zero();
inline constexpr Key kVideoDtime =
    number(Section::kVideo, "dtime", 1, kNoLimit, Beyond::kDefault, 1, "camtap")
        .unset_by_zero()
        .with_shipped("9");
inline constexpr Key kAudioDval =
    number(Section::kAudio, "dval", 1, 125, Beyond::kAsIs, 128, "camtap",
           "sound is reported for every block (below 1) or never (above 125)")
        .unset_by_zero()
        .with_shipped("64");
inline constexpr Key kAudioDrep =
    number(Section::kAudio, "drep", 1, 255, Beyond::kDefault, 145, "camtap")
        .with_step(1)
        .unset_by_zero();
inline constexpr Key kAudioDtime =
    number(Section::kAudio, "dtime", 1, kNoLimit, Beyond::kDefault, 1, "camtap")
        .unset_by_zero()
        .with_shipped("9");
inline constexpr Key kAudioRate = number(Section::kAudio, "rate", 1, 22050, Beyond::kRefused, 0,
                                         "camtap", "camtap sends no sound on this stream")
                                      .unset_by_zero()
                                      .with_shipped("11025");

// [saver]
inline constexpr Key kSaverMaxisize =
    number(Section::kSaver, "maxisize", 1, kNoLimit, Beyond::kAsIs, 600000000, "recorder",
           "every group starts a new file set")
        .with_shipped("100");
inline constexpr Key kSaverSafeStartIval =
    number(Section::kSaver, "safe_start_ival", 1, kNoLimit, Beyond::kAsIs, 86400, "recorder",
           "holding starts at every group");
inline constexpr Key kSaverSafeStopIval =
    number(Section::kSaver, "safe_stop_ival", 1, kNoLimit, Beyond::kAsIs, 40, "recorder",
           "holding ends at every group");

// --- the whole table ---------------------------------------------------------------

// Every key of every section, named entries included.
const Key* const* all_keys(size_t* count);

// The entry of section kind s for key (ASCII case ignored, indexed names
// resolved), or null.
const Key* find_key(Section s, const char* key);

// Section name as written in a header ("common", "stream_3", "video.online"),
// and the file it belongs to (logical path), to its kind. stream is set for
// stream sections. false when the file has no such section.
bool section_kind(const char* file, const char* name, Section* kind, int* stream);

// The names of the sections of a file that are not streams ("common", ...),
// for suggestions; null-terminated.
const char* const* section_names(const char* file);

// The configuration files the table covers (logical paths); null-terminated.
const char* const* covered_files();

const char* section_label(Section s);

}  // namespace dv::cfg
