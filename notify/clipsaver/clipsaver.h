// clipsaver: the alarm clip recorder. Its main hands the callbacks below to
// DoRecCore (libreccore), which decides when an alarm starts a clip of a
// camera and for how many groups of pictures it runs; the callbacks write
// each clip as an AVI file (lib/avi, the fixed clip layout) and, for each
// alarm, a descriptor (lib/notifydesc) that tells postwarden which event
// happened and which clips belong to it. Nothing is written unless
// [smtp_mail] mail_video is set.
//
// A clip's life, per camera stream 0..15: idle (no base name) -> pending
// (a descriptor listed it under a base name) -> open (created at the first
// key frame the framework passes while the clip countdown runs) -> complete
// (index written, synced, renamed to base name + ".avi") -> idle. postwarden
// is woken once per group in which clips were completed, and at once for a
// descriptor without clips.
//
// What a failing disc does to a clip. A file that cannot be created is
// tried again at the next key frame; when the clip countdown ends without a
// file, the clip is given up and the camera is free for the next alarm's
// clip (it never stays pending for the rest of the run). A write that fails
// while the clip is open (a full disc) ends the clip there: it is finished
// with the frames it has, or removed when even that cannot be written; the
// run goes on either way.
//
// Single-threaded; the wake-up of postwarden is a signal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/avi/avi_writer.h"
#include "lib/hubclient/hub_protocol.h"
#include "lib/inistore/ini_store.h"
#include "lib/notifydesc/notify_desc.h"

constexpr int CS_STREAMS = 16;         // camera streams with clips
constexpr int CS_SERIAL_INPUTS = 4;    // alarm board inputs
constexpr int CS_NO_STREAM = 256;      // [rsconfig] drep when missing
constexpr size_t CS_DIR_MAX = 254;     // [smtp_mail] video_stream_dir
constexpr size_t CS_RS_NAME_MAX = 58;  // [rsconfig] name0..name3
constexpr size_t CS_LOCK_MESSAGE_MAX = 254;
constexpr const char* CS_DEFAULT_DIR = NOTIFY_DESC_DEFAULT_DIR;
constexpr const char* CS_PIDFILE = "/var/run/postwarden.pid";  // logical

struct ClipStream {
  std::string base;  // logical path without ".avi"; empty = idle
  int fd = -1;       // open file, -1 = none
  AviWriter* writer = nullptr;
};

struct ClipSaverState {
  // Settings.
  int mail_video = 0;
  std::string clip_dir = CS_DEFAULT_DIR;  // logical, ends in "/"
  int notify_move = 0, notify_event = 0, notify_by_rs = 0;
  std::string rs_name[CS_SERIAL_INPUTS];
  int rs_lock[CS_SERIAL_INPUTS] = {1, 1, 1, 1};
  std::string lock_on = "%s - activating", lock_off = "%s - deactivating";
  int rs_stream = CS_NO_STREAM;

  // From the framework.
  const uint8_t* base = nullptr;
  int64_t segment_size = 0;  // lower bound, from the budget (2/3 of it)
  uint8_t on[CS_STREAMS] = {};
  uint8_t fdiv[CS_STREAMS] = {};

  ClipStream clips[CS_STREAMS];

  // The alarm being handled.
  int pending_stream = -1;
  int32_t pending_time = 0;
  std::string pending_text;
  bool wanted[CS_STREAMS] = {};
  bool clip_closed = false;

  bool swept = false;  // leftovers of an earlier run removed

  // Wakes postwarden; tests put a counter here.
  std::function<void()> wake;
};

// The callbacks of the framework's table.
void OnConfigReload(void* user, ConfigHandle* ini, const char* prefix, const uint8_t* base,
                    int32_t digest_offset, int32_t digest_length, int32_t budget, const uint8_t* on,
                    const uint8_t* fdiv, const uint8_t* rmove, int* notify);
int BeforeSaveGOPData(void* user, HubMessage* queue);
int SaveBlock(void* user, HubMessage* notice, int record, int schedule, int clip);
void CloseVids(void* user, int stream);
void AfterSaveGOPData(void* user);
void CloseFiles(void* user);
void BeforeAchtungLogic(void* user);
void AfterAchtungLogic(void* user);
int VidsAchtung(void* user, int text_stream, int source_stream, int32_t gop_time, const char* text);
int VidsRSAchtung(void* user, int input, int32_t gop_time);
int VidsCommonAchtung(void* user, int stream);

// Own routines.
// Appends one frame to the stream's clip, creating the file at a key frame.
// 0; -1 when the frame could not be stored (logged; the run goes on).
int SaveVideoStream(ClipSaverState* gv, int stream, const HubMessage& notice,
                    const uint8_t* payload);
// Finishes the stream's open clip and moves it to its ".avi" name.
void CloseVideoStream(ClipSaverState* gv, int stream);
// Writes the descriptor of the pending alarm and gives its clips base names.
void dsc_save(ClipSaverState* gv);

// The stream header's picture rate, rate / scale pictures a second, from the
// ON flags and the stream's frame divider: the camera's share of the 25
// pictures a second divided by its fdiv, exactly (25/4 for 6.25, which a
// rate in frames per 3 seconds can only round to 18/3 = 6, and players then
// run 4 % slow). Where frames per 3 seconds are exact, the scale is 3.
struct ClipRate {
  uint32_t scale;
  uint32_t rate;
};
ClipRate clip_rate(const uint8_t on[CS_STREAMS], const uint8_t fdiv[CS_STREAMS], int stream);

// A lock message: the template with its first "%s" replaced by name and
// "%%" read as "%"; every other byte, '%' included, is copied as it is (the
// template is a setting, never a printf format).
std::string lock_message(const std::string& templ, const std::string& name);

// True for a file name that only an unfinished earlier run leaves in the
// clip folder: a clip under its base name ("ch<N>_XXXXXX") or a descriptor
// under its staging name (".a<N>_XXXXXX.new"). Removed at start.
bool is_leftover(const std::string& name);

// Sends SIGUSR1 to postwarden: to the pid of its pid file when that process
// is postwarden, else through "killall -usr1 postwarden".
void signal_postwarden();
