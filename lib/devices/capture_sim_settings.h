// The capture simulator's settings: what the regular file at the capture
// device path tells it to pretend (capture_sim.h says when the file is read).
// No file: every setting at its default. The lines follow sim_settings.h
// ("key=value"; blanks around key and value are ignored; empty lines and lines
// starting with '#' are comments, a '#' further on is part of the value, as
// in a file name). A malformed line, an unknown key or a bad value is
// refused and the other lines still apply; the simulator logs every refusal.
//
//   fast=0|1            1: no real-time pacing; CAP_GET_FRAME returns the
//                       next picture at once (benchmarks). Frame numbers then
//                       no longer follow the clock. Default 0.
//   standard=pal|ntsc   standard before any CAP_SET_PAL/CAP_SET_NTSC (and in
//                       a process that finds no programming). Default pal.
//   free_run=LIST       cameras that count as captured while no live process
//                       has programmed the driver: comma-separated 0..3, or
//                       "none". Default 0,1,2,3.
//   origin=SECONDS      time zero (UNIX seconds, fraction allowed) of motion
//                       schedules and file loops. Default: the settings
//                       file's modification time.
//   visitors=PERIOD,LENGTH
//                       seconds (fraction allowed): a large chequered figure
//                       crosses each camera's scene in LENGTH seconds, once
//                       every PERIOD seconds; camera N's crossings start
//                       PERIOD/2 + 3*N seconds after origin, odd cameras'
//                       from the right. "off" or a LENGTH of 0: none
//                       (default). Files and cameras without signal show none.
//   camN.signal=1|0     N = 0..3. 0: the camera has no signal: pictures come
//                       black with the no-signal bit, CAP_GET_LATEST gives
//                       255. Default 1.
//   camN.deliver=1|0    N = 0..3. 0: the camera delivers no pictures at all,
//                       as behind a dead decoder: the periods of its slots
//                       pass without a CAP_GET_FRAME result for it (the
//                       next result is the next picture of a delivering
//                       camera; when no programmed camera delivers, the
//                       request waits period by period, also with fast=1,
//                       until one does, and fails with ETIMEDOUT after one
//                       second of nothing or with EINTR on a signal), those
//                       periods count neither as delivered nor as lost,
//                       and CAP_GET_LATEST gives -1 (not captured) for it.
//                       Unlike signal=0 (black pictures with the no-signal
//                       bit) nothing arrives. Default 1.
//   camN.file=PATH      loop this file instead of the scene: a YUV4MPEG2 file
//                       (".y4m", 4:2:0 only) or raw planar 4:2:0 (Y, U, V
//                       planes; any other name). Relative paths are taken
//                       from the settings file's folder. Frame k of the loop
//                       (k = n - frame number of origin, modulo the file's
//                       whole frames) is scaled (nearest neighbour) to the
//                       picture size. An unreadable file, a bad header or a
//                       file shorter than one frame makes the camera show
//                       "no signal" (logged); a trailing partial frame is
//                       ignored. Empty: the scene.
//   camN.size=WxH       size of a raw file's frames. Default: the picture
//                       size of the current standard (704x288 / 704x240).
//   camN.motion=on|off|RANGES
//                       on: the ball moves in every period (default); off: it
//                       rests at its start position (a still picture except
//                       for the noise); RANGES: comma-separated items "A-B"
//                       or "A", in seconds since origin (fraction allowed,
//                       suffix "s" optional) or with suffix "f" in frame
//                       periods since origin (the frame number of the period
//                       holding origin is 0); the ball moves in [A, B)
//                       (an item "A" alone: [A, A+1)) and rests otherwise.
//
//   Example:
//     # camera 2 unplugged, camera 1 moves only 3 to 5 s after this file
//     # was written, camera 3 plays a clip
//     cam2.signal=0
//     cam1.motion=3-5
//     cam3.file=clips/corridor.y4m
//     # camera 0's decoder hangs: its slots stay empty
//     cam0.deliver=0
//
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dv {

// One motion range: [start, end) in milliseconds or in frame periods since
// the origin.
struct CapSimRange {
  int64_t start;
  int64_t end;
  bool frames;
};

enum CapSimMotion { CAPSIM_MOTION_ON, CAPSIM_MOTION_OFF, CAPSIM_MOTION_RANGES };

struct CapSimCamera {
  bool signal = true;
  bool deliver = true;  // false: a dead decoder, no pictures at all
  std::string file;     // as written in the settings (relative to their folder)
  int file_w = 0;       // raw frame size; 0 = picture size
  int file_h = 0;
  CapSimMotion motion = CAPSIM_MOTION_ON;
  std::vector<CapSimRange> ranges;
};

struct CapSimSettings {
  bool fast = false;
  bool ntsc = false;
  unsigned free_run = 0xF;  // bit N: camera N
  bool has_origin = false;
  int64_t origin_ns = 0;
  int64_t visitor_period_ms = 0;  // 0: no visitors
  int64_t visitor_length_ms = 0;
  CapSimCamera cam[4];
};

// Parses settings text into *out (which starts from the defaults). Every
// refused line adds one message ("line 3: unknown key 'x'") to *errors.
// Returns the number of refused lines.
int capsim_parse_settings(std::string_view text, CapSimSettings* out,
                          std::vector<std::string>* errors);

}  // namespace dv
