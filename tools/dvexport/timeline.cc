/*
 * Keeps exported frames at their recorded times. RateMeter gathers time codes group by group,
 * fps_fraction turns a rate into an AVI rate/scale pair, and Timeline gives the number of empty
 * units needed before each unit.
 */
#include "tools/dvexport/timeline.h"

#include <cmath>
#include <numeric>

namespace dvexport {

Fraction fps_fraction(double fps) {
  Fraction f;
  // 6.25 gives 6250/1000, and the gcd of 250 reduces it to 25/4. NaN or rates below 0.0005 leave
  // 0/1.
  const double milli = std::llround(fps * 1000.0);
  if (!(milli >= 1.0)) return f;
  uint32_t rate = static_cast<uint32_t>(milli), scale = 1000;
  const uint32_t g = std::gcd(rate, scale);
  f.rate = rate / g;
  f.scale = scale / g;
  return f;
}

void RateMeter::add_group(int64_t group_time, const std::vector<uint16_t>& time_codes) {
  if (time_codes.empty()) return;
  for (size_t i = 1; i < time_codes.size(); ++i) {
    // Time codes run up within a group; a step back is a restarted count.
    if (time_codes[i] > time_codes[i - 1]) {
      ++intervals_;
      interval_ms_ += time_codes[i] - time_codes[i - 1];
    }
  }
  if (groups_ == 0) first_time_ = group_time;
  // Frames of the newest group are held back, so the fallback counts only frames between the first
  // and last group times. Two groups of 12 frames at 100 s and 102 s give 12 / 2 = 6 fps.
  frames_before_last_ += last_frames_;
  last_frames_ = time_codes.size();
  last_time_ = group_time;
  ++groups_;
}

double RateMeter::fps() const {
  if (intervals_ > 0 && interval_ms_ > 0)
    return static_cast<double>(intervals_) * 1000.0 / static_cast<double>(interval_ms_);
  if (last_time_ > first_time_)
    return static_cast<double>(frames_before_last_) / static_cast<double>(last_time_ - first_time_);
  return 0.0;
}

uint64_t Timeline::fill_before(int64_t t_ms, uint64_t written) const {
  // Example: at 6.25 fps with origin 0, t = 4000 ms makes 25 units due. With 20 written and a
  // slack of 6.25, 26.25 is not exceeded, so 5 empty units are returned.
  const double due = static_cast<double>(t_ms - origin_ms_) * per_second_ / 1000.0;
  if (due <= static_cast<double>(written) + slack_) return 0;
  return static_cast<uint64_t>(std::llround(due)) - written;
}

}  // namespace dvexport
