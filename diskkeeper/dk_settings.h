// diskkeeper's settings: section [saver] of /etc/streams.ini. Every key is
// required; a value that is missing, not a whole number, out of its range or
// longer than a text may be makes the whole load fail and leaves the
// settings in force untouched (a reload never half-applies).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct ConfigHandle;

namespace dk {

inline constexpr size_t kTextMax = 254;  // bytes of a text value

struct Settings {
  int32_t round_robin = 0;
  int32_t usb_extend_mode = 0;
  int32_t max_storage_time = 0;
  int32_t free_size = 0;  // MiB
  int32_t usb_free_size = 0;
  int32_t interval = 0;  // seconds, at least 1
  std::string disc, path, usb_disc, usb_path;
  int32_t delete_old_mail = 0;
  std::string mail_path;
  int32_t max_mail_size = 0;
  int32_t max_lost_found_time = 0;
  std::string lost_found_path;
};

// Reads every key into a fresh Settings; *out changes only on success. On
// failure *bad_key names the first key that was missing or wrong.
bool load_settings(ConfigHandle* h, Settings* out, std::string* bad_key);
// The same from the file at the logical path (/etc/streams.ini).
bool load_settings_file(const char* logical_path, Settings* out, std::string* bad_key);

// A USB mount point given on the command line: usb_disc is the mount point,
// usb_path the mount point followed by "/videodata/".
void apply_usb_mount(Settings* s, const std::string& mount);

// Folder names end in "/" (the settings promise it; a value without one
// would glue file names onto the folder's name).
std::string as_folder(const std::string& dir);

// MiB to bytes, 64-bit.
inline int64_t mib(int32_t v) { return static_cast<int64_t>(v) << 20; }

// An age limit code: 24 -> 1 day, 72 -> 3 days, 7 -> 7 days, 30 -> 1 month,
// 90 -> 3 months, 180 -> 6 months. False for any other code (no limit).
bool age_limit(int32_t code, int* days, int* months);

// The moment that lies days days and months calendar months before now, in
// local wall-clock time (normalised by mktime).
int64_t limit_time(int64_t now, int days, int months);

}  // namespace dk
