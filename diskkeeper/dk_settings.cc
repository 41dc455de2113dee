/*
 * Loads the [saver] section from the ini store into Settings. Reader wraps each ConfigGetStr read:
 * numbers are checked by parse_int against a range, and texts by length. The first failure records
 * its key, and the && chain in load_settings stops there, so later keys are not read. Only after
 * every key passes are folder paths given a trailing slash and the result moved into *out.
 * age_limit and limit_time turn an age code into a cutoff time.
 */
#include "diskkeeper/dk_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/inistore/ini_store.h"

namespace dk {
namespace {

constexpr const char* kSection = "saver";

// A whole decimal number (surrounding blanks allowed), within [lo, hi].
bool parse_int(const char* text, int64_t lo, int64_t hi, int32_t* out) {
  while (*text == ' ' || *text == '\t') ++text;
  // An empty or all-blank value is rejected rather than read as 0.
  if (*text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // errno catches a value outside long long; end == text catches a value with no digits, such as
  // "abc".
  if (errno != 0 || end == text) return false;
  while (*end == ' ' || *end == '\t') ++end;
  // Trailing text such as "12MB" is rejected. The range test makes interval "0" fail against lo =
  // 1.
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

class Reader {
 public:
  Reader(ConfigHandle* h, std::string* bad) : h_(h), bad_(bad) {}

  bool num(const char* key, int32_t* out, int64_t lo = 0, int64_t hi = INT32_MAX) {
    char buf[64];
    if (ConfigGetStr(h_, buf, kSection, key, sizeof buf) != 0 || !parse_int(buf, lo, hi, out))
      return fail(key);
    return true;
  }
  bool text(const char* key, std::string* out) {
    // One byte more than a value may hold, to tell a long value from one
    // that just fits.
    char buf[kTextMax + 2];
    // The buffer of kTextMax + 2 holds 255 characters plus the NUL.
    if (ConfigGetStr(h_, buf, kSection, key, sizeof buf) != 0) return fail(key);
    size_t n = std::strlen(buf);
    // A 254-byte value passes, while 255 bytes means the value was too long (or cut short to fit).
    if (n == 0 || n > kTextMax) return fail(key);
    out->assign(buf, n);
    return true;
  }

 private:
  bool fail(const char* key) {
    *bad_ = key;
    return false;
  }
  ConfigHandle* h_;
  std::string* bad_;
};

}  // namespace

bool load_settings(ConfigHandle* h, Settings* out, std::string* bad_key) {
  if (h == nullptr) {
    *bad_key = "(file)";
    return false;
  }
  Settings s;
  Reader r(h, bad_key);
  // Flags and codes take INT32_MIN as their lower bound, so any negative is accepted. Sizes keep
  // the default lower bound of 0.
  bool ok = r.num("round_robin", &s.round_robin, INT32_MIN) &&
            r.num("usb_extend_mode", &s.usb_extend_mode, INT32_MIN) &&
            r.num("max_storage_time", &s.max_storage_time, INT32_MIN) &&
            r.num("free_size", &s.free_size) && r.num("usb_free_size", &s.usb_free_size) &&
            r.num("interval", &s.interval, 1) && r.text("disc", &s.disc) &&
            r.text("path", &s.path) && r.text("usb_disc", &s.usb_disc) &&
            r.text("usb_path", &s.usb_path) &&
            r.num("delete_old_mail", &s.delete_old_mail, INT32_MIN) &&
            r.text("mail_path", &s.mail_path) && r.num("max_mail_size", &s.max_mail_size) &&
            r.num("max_lost_found_time", &s.max_lost_found_time, INT32_MIN) &&
            r.text("lost_found_path", &s.lost_found_path);
  if (!ok) return false;
  // The slash is added after the length check, so a 254-byte path can become 255 bytes.
  s.path = as_folder(s.path);
  s.usb_path = as_folder(s.usb_path);
  s.mail_path = as_folder(s.mail_path);
  s.lost_found_path = as_folder(s.lost_found_path);
  *out = std::move(s);
  return true;
}

bool load_settings_file(const char* logical_path, Settings* out, std::string* bad_key) {
  ConfigHandle* h = ConfigOpen(logical_path, 0);
  bool ok = load_settings(h, out, bad_key);
  ConfigClose(h);
  return ok;
}

void apply_usb_mount(Settings* s, const std::string& mount) {
  s->usb_disc = mount;
  // A mount of "/mnt/usb" gives "/mnt/usb/videodata/".
  s->usb_path = mount + "/videodata/";
}

std::string as_folder(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir;
  return dir + "/";
}

bool age_limit(int32_t code, int* days, int* months) {
  *days = 0;
  *months = 0;
  switch (code) {
    case 24:
      *days = 1;
      return true;
    case 72:
      *days = 3;
      return true;
    case 7:
      *days = 7;
      return true;
    case 30:
      *months = 1;
      return true;
    case 90:
      *months = 3;
      return true;
    case 180:
      *months = 6;
      return true;
    default:
      return false;
  }
}

int64_t limit_time(int64_t now, int days, int months) {
  time_t t = static_cast<time_t>(now);
  struct tm tm;
  // The fallback counts each day as 86400 s and leaves months out.
  if (localtime_r(&t, &tm) == nullptr) return now - static_cast<int64_t>(days) * 86400;
  // The fields may go out of range, and mktime normalises them. March 31 minus one month is
  // February 31, which rolls over into early March.
  tm.tm_mday -= days;
  tm.tm_mon -= months;
  // -1 lets mktime pick daylight saving time for the resulting date, so crossing a clock change
  // keeps the same wall-clock time.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace dk
