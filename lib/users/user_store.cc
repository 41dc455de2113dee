#include "lib/users/user_store.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "lib/users/user_lines.h"

namespace {

constexpr const char* kUserFile = "/etc/user.cfg";
// Far beyond any real user file; a larger one is not read at all rather than
// held in memory by every connection.
constexpr size_t kMaxUserFile = 4u << 20;
// Names and passwords compare over at most this many bytes.
constexpr size_t kCompareBytes = 512;

int g_access_level = 0;

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The decimal number at s (an optional sign, then digits; none gives 0),
// saturated to the int range.
long long decimal(const char* s) {
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v < INT_MAX) v = v * 10 + (*s - '0');
  }
  if (v > INT_MAX) v = INT_MAX;
  return negative ? -v : v;
}

int clamp_int(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The user being assembled from its NAME, PASSWD and LEVEL lines.
struct StoredUser {
  bool numbered = false;
  long long number = 0;
  char name[USER_VALUE_MAX + 1] = "";
  char password[USER_VALUE_MAX + 1] = "";
  int level = 0;

  // A line of user n: a new number starts a new user.
  void take_number(long long n, bool keep_level) {
    if (!numbered || n != number) {
      name[0] = '\0';
      password[0] = '\0';
      if (!keep_level) level = 0;
    }
    numbered = true;
    number = n;
  }

  // Takes a NAME<n>, PASSWD<n> or LEVEL<n> line; false for any other key.
  bool take_line(const char* key, const char* value);
};

void copy_value(char* dest, const char* value) {
  const size_t n = strnlen(value, USER_VALUE_MAX);
  std::memcpy(dest, value, n);
  dest[n] = '\0';
}

bool StoredUser::take_line(const char* key, const char* value) {
  if (starts_with(key, "NAME")) {
    take_number(decimal(key + 4), false);
    copy_value(name, value);
  } else if (starts_with(key, "PASSWD")) {
    take_number(decimal(key + 6), false);
    copy_value(password, value);
  } else if (starts_with(key, "LEVEL")) {
    take_number(decimal(key + 5), true);
    level = clamp_int(decimal(value));
  } else {
    return false;
  }
  return true;
}

bool read_user_file(std::string* text) {
  const std::string path = dv::sys_path(kUserFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text->size() + static_cast<size_t>(n) > kMaxUserFile) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int CheckAccessLevelInText(const char* text, const char* user, const char* password,
                                      int* level) {
  if (text == nullptr) return -1;
  StoredUser stored;
  char key[USER_CAPTION_MAX + 1];
  char value[USER_VALUE_MAX + 1];
  for (int pos = 0; pos >= 0;) {
    pos = SplitStringToCaptionAndParameter(text, '=', pos, key, value);
    StrTrimQuotes(key);
    StrTrimQuotes(value);

    if (std::strcmp(key, "AUTH_ENABLE") == 0) {
      if (std::strcmp(value, "no") == 0 || std::strcmp(value, "off") == 0) {
        *level = USER_LEVEL_ALL;
        return 0;
      }
      if (user == nullptr && password == nullptr) {
        *level = 0;
        return 0;
      }
      continue;
    }
    if (user == nullptr || password == nullptr) continue;

    stored.take_line(key, value);
    // A user without a NAME line of its own matches nobody, not the client
    // who sends an empty name.
    if (stored.name[0] != '\0' && strncasecmp(stored.name, user, kCompareBytes) == 0 &&
        std::strncmp(stored.password, password, kCompareBytes) == 0 && stored.level > 0) {
      *level = stored.level;
      return 0;
    }
  }
  return -1;
}

extern "C" int CheckAccessLevel(const char* user, const char* password) {
  std::string text;
  if (!read_user_file(&text)) {
    dv::log_msg("Can't read %s", kUserFile);
    return -1;
  }
  int level = g_access_level;
  if (CheckAccessLevelInText(text.c_str(), user, password, &level) != 0) return -1;
  g_access_level = level;
  return 0;
}

extern "C" int GetAccessLevel(void) { return g_access_level; }

extern "C" void SetAccessLevel(int level) { g_access_level = level; }

extern "C" int ListUsersInText(const char* text, UserVisitor visit, void* context) {
  if (text == nullptr) return -1;
  int open = -1;  // decided by the first AUTH_ENABLE line
  StoredUser stored;
  // The last pair handed out: a user stays admitted line after line.
  std::string last_name, last_password;
  int last_level = 0;
  char key[USER_CAPTION_MAX + 1];
  char value[USER_VALUE_MAX + 1];
  for (int pos = 0; pos >= 0;) {
    pos = SplitStringToCaptionAndParameter(text, '=', pos, key, value);
    StrTrimQuotes(key);
    StrTrimQuotes(value);
    if (std::strcmp(key, "AUTH_ENABLE") == 0) {
      if (open < 0) open = std::strcmp(value, "no") == 0 || std::strcmp(value, "off") == 0;
      continue;
    }
    if (!stored.take_line(key, value)) continue;
    if (stored.name[0] == '\0' || stored.level <= 0) continue;
    if (last_name == stored.name && last_password == stored.password &&
        last_level == stored.level) {
      continue;
    }
    last_name = stored.name;
    last_password = stored.password;
    last_level = stored.level;
    if (visit != nullptr) visit(stored.name, stored.password, stored.level, context);
  }
  return open > 0 ? 1 : 0;
}

namespace {

struct LevelLookup {
  const char* name;
  int level = 0;
  bool found = false;
};

void take_level(const char* name, const char*, int level, void* context) {
  auto* look = static_cast<LevelLookup*>(context);
  if (look->found || strncasecmp(name, look->name, kCompareBytes) != 0) return;
  look->found = true;
  look->level = level;
}

}  // namespace

extern "C" int UserLevelInText(const char* text, const char* name) {
  if (text == nullptr) return -1;
  LevelLookup look{name != nullptr ? name : ""};
  const int open = ListUsersInText(text, name != nullptr ? take_level : nullptr, &look);
  if (open == 1) return USER_LEVEL_ALL;
  return look.found ? look.level : 0;
}

extern "C" int UserLevel(const char* name) {
  std::string text;
  if (!read_user_file(&text)) {
    dv::log_msg("Can't read %s", kUserFile);
    return 0;
  }
  const int level = UserLevelInText(text.c_str(), name);
  return level > 0 ? level : 0;
}

extern "C" int LevelHidesPrivate(int level) { return level < 3 ? 1 : 0; }
