// Time in the exported file. AVI gives every stream one constant rate, while
// the archive stamps each video frame with its own time (the group's time
// word in seconds plus the frame's time code in milliseconds). The export
// therefore measures the camera's frame rate from the time codes, writes
// the frames one after another at that rate, and where the recording has a
// gap (recording paused, a damaged group left out) fills it with empty
// frames, so that every later frame stays at its recorded time. Gaps up to a
// second are not filled: the group times have whole seconds only.
#pragma once

#include <cstdint>
#include <vector>

namespace dvexport {

// A rate as the AVI stream header holds it: rate / scale per second.
struct Fraction {
  uint32_t rate = 0;
  uint32_t scale = 1;
};
// fps to a thousandth, reduced (25 -> 25/1, 6.25 -> 25/4).
Fraction fps_fraction(double fps);

// Frames per second of one camera from its recorded frames.
class RateMeter {
 public:
  // The time codes of the camera's frames in one group, in order.
  void add_group(int64_t group_time, const std::vector<uint16_t>& time_codes);
  // Measured from the time codes of consecutive frames; failing that (time
  // codes all 0) from the frames between the first and the last group time.
  // 0 when neither gives a rate.
  double fps() const;
  int groups() const { return groups_; }

 private:
  uint64_t intervals_ = 0;
  uint64_t interval_ms_ = 0;
  int groups_ = 0;
  int64_t first_time_ = 0, last_time_ = 0;
  uint64_t frames_before_last_ = 0, last_frames_ = 0;
};

// Units (frames, audio samples) of a constant-rate stream that starts at
// origin_ms.
class Timeline {
 public:
  Timeline(double units_per_second, int64_t origin_ms, double slack_units)
      : per_second_(units_per_second), origin_ms_(origin_ms), slack_(slack_units) {}
  // Empty units to put before a unit recorded at t_ms when `written` units
  // are in the stream: enough to bring it to its time when it lies more
  // than the slack behind it, else 0.
  uint64_t fill_before(int64_t t_ms, uint64_t written) const;

 private:
  double per_second_;
  int64_t origin_ms_;
  double slack_;
};

}  // namespace dvexport
