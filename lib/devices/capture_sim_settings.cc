// The meaning of the capture simulator's keys; the lines themselves are
// split by the simulators' shared parser (sim_settings.h).
#include "lib/devices/capture_sim_settings.h"

#include "lib/devices/sim_settings.h"

namespace dv {
namespace {

// Accepts exactly four spellings for each value; any other text, including "ON" or "Yes", is
// refused and leaves *out as it was.
bool parse_bool(std::string_view v, bool* out) {
  if (v == "1" || v == "on" || v == "yes" || v == "true") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "off" || v == "no" || v == "false") {
    *out = false;
    return true;
  }
  return false;
}

// Plain decimal digits only, with no sign, space or empty text. The 18-digit cap keeps n below
// 10^18, so n * 10 cannot overflow int64 before the check against max.
bool parse_uint(std::string_view v, int64_t max, int64_t* out) {
  if (v.empty() || v.size() > 18) return false;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  *out = n;
  return true;
}

// "12", "12.5", "0.040": a non-negative decimal in units of 10^-digits.
bool parse_decimal(std::string_view v, int digits, int64_t max_whole, int64_t* out) {
  // A text without a dot is taken whole. ".5" fails because the whole part is empty, and "12."
  // fails because the fraction is empty.
  size_t dot = v.find('.');
  std::string_view whole = v.substr(0, dot);
  int64_t w;
  if (!parse_uint(whole, max_whole, &w)) return false;
  int64_t frac = 0;
  int used = 0;
  if (dot != std::string_view::npos) {
    std::string_view f = v.substr(dot + 1);
    if (f.empty()) return false;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      // Fraction digits beyond `digits` are still checked but dropped, so they truncate: "0.0405"
      // with 3 digits gives 40.
      if (used < digits) {
        frac = frac * 10 + (c - '0');
        ++used;
      }
    }
  }
  // Pads a short fraction to scale. With "12.5" and 3 digits, frac 5 becomes 500 and the result is
  // 12 * 1000 + 500 = 12500.
  for (; used < digits; ++used) frac *= 10;
  int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  *out = w * scale + frac;
  return true;
}

bool parse_camera_list(std::string_view v, unsigned* out) {
  // "none" is the only way to give an empty set. For example, "0, 2" gives mask 5, a repeated
  // camera is harmless, and an empty item as in "1," is refused.
  if (v == "none") {
    *out = 0;
    return true;
  }
  unsigned mask = 0;
  while (true) {
    size_t comma = v.find(',');
    std::string_view item = sim_settings_trim(v.substr(0, comma));
    if (item.size() != 1 || item[0] < '0' || item[0] > '3') return false;
    mask |= 1u << (item[0] - '0');
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  *out = mask;
  return true;
}

// Splits a unit suffix ("s" seconds, "f" frame periods) off a range end.
std::string_view split_unit(std::string_view v, char* unit) {
  *unit = 0;
  // Only a trailing 's' or 'f' counts, and the rest is trimmed after removal, so "5 s" and "5s"
  // both give "5".
  if (!v.empty() && (v.back() == 's' || v.back() == 'f')) {
    *unit = v.back();
    v.remove_suffix(1);
  }
  return sim_settings_trim(v);
}

// A range end in its unit: frame periods as they are, seconds in milliseconds.
bool parse_range_end(std::string_view v, bool frames, int64_t* out) {
  // Frame numbers are limited to 2^40. Seconds are limited to 2^32 whole seconds and are returned
  // in milliseconds.
  if (frames) return parse_uint(v, int64_t{1} << 40, out);
  return parse_decimal(v, 3, int64_t{1} << 32, out);
}

// "A-B" or "A" items, comma-separated; both ends of an item share a unit.
bool parse_ranges(std::string_view v, std::vector<CapSimRange>* out) {
  out->clear();
  while (true) {
    size_t comma = v.find(',');
    std::string_view item = sim_settings_trim(v.substr(0, comma));
    size_t dash = item.find('-');
    // split_unit always sets ua; ub stays 0 when the item has no dash.
    char ua, ub = 0;
    std::string_view a_text = split_unit(sim_settings_trim(item.substr(0, dash)), &ua);
    std::string_view b_text;
    if (dash != std::string_view::npos) {
      b_text = split_unit(sim_settings_trim(item.substr(dash + 1)), &ub);
    }
    if (ua && ub && ua != ub) return false;  // mixed units
    // The unit comes from whichever end carries one, so "10-20f" counts frames. With no unit at
    // all the ends are seconds.
    const bool frames = (ua ? ua : ub) == 'f';
    int64_t a, b;
    if (!parse_range_end(a_text, frames, &a)) return false;
    if (dash == std::string_view::npos) {
      // A lone value covers one unit: "5" gives 5000..6000 ms and "5f" gives frames 5..6.
      b = a + (frames ? 1 : 1000);
    } else if (!parse_range_end(b_text, frames, &b)) {
      return false;
    }
    // Equal ends are allowed. A reversed range or a 257th item refuses the whole value.
    if (b < a || out->size() >= 256) return false;
    out->push_back({a, b, frames});
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return true;
}

bool parse_size(std::string_view v, int* w, int* h) {
  size_t x = v.find('x');
  if (x == std::string_view::npos) return false;
  int64_t a, b;
  if (!parse_uint(v.substr(0, x), 4096, &a) || !parse_uint(v.substr(x + 1), 4096, &b)) {
    return false;
  }
  // Both sides must be even and between 2 and 4096, as in "640x480".
  if (a < 2 || b < 2 || a % 2 || b % 2) return false;
  *w = static_cast<int>(a);
  *h = static_cast<int>(b);
  return true;
}

SimKey taken_if(bool ok) { return ok ? SimKey::kTaken : SimKey::kBadValue; }

// A key of one camera ("camN.what" with N = 0..3 gives c and what).
SimKey apply_camera_setting(std::string_view what, std::string_view value, CapSimCamera* c) {
  // The parsers write only on success, so a refused value keeps the camera's previous setting.
  if (what == "signal") return taken_if(parse_bool(value, &c->signal));
  if (what == "deliver") return taken_if(parse_bool(value, &c->deliver));
  if (what == "file") {
    c->file = std::string(value);
    return SimKey::kTaken;
  }
  if (what == "size") return taken_if(parse_size(value, &c->file_w, &c->file_h));
  if (what == "motion") {
    // "on" or "off" discards any ranges. A range list replaces the old ranges only when every item
    // in it parses.
    if (value == "on" || value == "off") {
      c->motion = value == "on" ? CAPSIM_MOTION_ON : CAPSIM_MOTION_OFF;
      c->ranges.clear();
      return SimKey::kTaken;
    }
    std::vector<CapSimRange> r;
    if (!parse_ranges(value, &r)) return SimKey::kBadValue;
    c->motion = CAPSIM_MOTION_RANGES;
    c->ranges = std::move(r);
    return SimKey::kTaken;
  }
  return SimKey::kUnknown;
}

// One key of the settings; a refused value leaves the setting as it was.
SimKey apply_setting(std::string_view key, std::string_view value, CapSimSettings* s) {
  if (key == "fast") return taken_if(parse_bool(value, &s->fast));
  if (key == "standard") {
    if (value != "pal" && value != "ntsc") return SimKey::kBadValue;
    s->ntsc = value == "ntsc";
    return SimKey::kTaken;
  }
  if (key == "free_run") return taken_if(parse_camera_list(value, &s->free_run));
  if (key == "origin") {
    int64_t ns;
    // Seconds with up to nanosecond precision, whole part at most 2^33: "12.5" gives 12500000000
    // ns.
    if (!parse_decimal(value, 9, int64_t{1} << 33, &ns)) return SimKey::kBadValue;
    s->has_origin = true;
    s->origin_ns = ns;
    return SimKey::kTaken;
  }
  if (key == "visitors") {
    if (value == "off") {
      s->visitor_period_ms = s->visitor_length_ms = 0;
      return SimKey::kTaken;
    }
    const size_t comma = value.find(',');
    int64_t period, length;
    // Takes "period,length" in seconds, stored as milliseconds: "60,5" gives 60000 and 5000. The
    // period must be positive, the length no longer than the period, and both at most 86400 s.
    if (comma == std::string_view::npos || !parse_decimal(value.substr(0, comma), 3, 86400, &period) ||
        !parse_decimal(value.substr(comma + 1), 3, 86400, &length) || period <= 0 ||
        length > period) {
      return SimKey::kBadValue;
    }
    s->visitor_period_ms = period;
    s->visitor_length_ms = length;
    return SimKey::kTaken;
  }
  // Needs at least one character after "camN.". For "cam2.signal", key[3] - '0' selects cam[2] and
  // "signal" is passed on.
  if (key.size() > 5 && key.substr(0, 3) == "cam" && key[3] >= '0' && key[3] <= '3' &&
      key[4] == '.') {
    return apply_camera_setting(key.substr(5), value, &s->cam[key[3] - '0']);
  }
  return SimKey::kUnknown;
}

}  // namespace

// Applies each accepted key onto *out in place, so keys absent from the text keep their current
// values. The texts of refused lines are appended to *errors.
int capsim_parse_settings(std::string_view text, CapSimSettings* out,
                          std::vector<std::string>* errors) {
  std::vector<SimSettingsError> refused;
  const int n = sim_settings_parse(
      text, SimComments::kWholeLine,
      [out](std::string_view key, std::string_view value) {
        return apply_setting(key, value, out);
      },
      &refused);
  for (SimSettingsError& e : refused) errors->push_back(std::move(e.text));
  return n;
}

}  // namespace dv
