// The questions a client of the archive services asks besides playback: how
// active each camera channel was over a period (for a time line), where the
// nearest group of pictures with an event lies, and which events the
// recorder logged in a period. Answers come from the index, summary index,
// data and event files through the archive reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/archivereader/archive_reader.h"

namespace dv::server {

inline constexpr uint32_t ACTIVITY_MAGIC = 0x41435456;      // "VTCA"
inline constexpr uint32_t EVENT_RECORD_MAGIC = 0x45564E54;  // bytes 'T','N','V','E'
inline constexpr uint32_t EVENT_BUNDLE_BEGIN = 0xE5E5E506;
inline constexpr uint32_t EVENT_BUNDLE_END = 0xE5E5E507;
inline constexpr int ACTIVITY_SLOTS = 6;

// The summary index read for buckets of w seconds ("id3", "30m" ... "7d").
const char* activity_extension(int64_t w);

// GET_ACTIV_: arg is "from,to,NNN" (two local times and a decimal bucket
// count). Sends the activity map. A query that cannot be answered (an
// argument of the wrong length, a bucket count of 0, an unreadable summary
// index) gets a map of no buckets and false; false also when the reply
// cannot be sent.
bool send_activity(ArchiveReader& r, SocketSender& out, std::string_view arg);

enum class EventSearch { kPrevious, kNext, kCurrent };

// GET_PREV/NEXT/CUR_EVENTS_: sends the event record of the nearest group
// with a visible event before / after t, or of the group at t (also without
// events); the empty record when there is none. false only when sending
// failed.
bool send_event_search(ArchiveReader& r, SocketSender& out, int64_t t, EventSearch mode);

// GET_ALL_EVENTS_: the bundle of the .evt files of the sets that start or
// end within [from, to].
bool send_all_events(ArchiveReader& r, SocketSender& out, int64_t from, int64_t to);

}  // namespace dv::server
