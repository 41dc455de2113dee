// Alarm descriptors: formatting, writing by staging name and link, bounded
// parsing through the INI store's reader.
#include "lib/notifydesc/notify_desc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/inistore/ini_store.h"

namespace {

// Six letters or digits, different for every call in every process.
std::string unique_suffix() {
  // counter is static and grows each call, so calls within the same nanosecond still mix different
  // inputs; the pid fills the high bits to separate processes.
  static uint64_t counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
               (static_cast<uint64_t>(ts.tv_sec) << 20) ^ (++counter * 0x9E3779B97F4A7C15ull);
  // splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  // 62 symbols; the loop takes six base-62 digits from the low end of the mixed value, 62^6 names
  // in all.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i) {
    s.push_back(kAlphabet[x % 62]);
    x /= 62;
  }
  return s;
}

// An empty dir becomes "/".
std::string folder_with_slash(const char* dir) {
  std::string f = dir;
  if (f.empty() || f.back() != '/') f.push_back('/');
  return f;
}

// Short writes continue from where they stopped and EINTR is retried; any other error returns
// false with errno left as write set it.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The INI loader's rule: a line loses its trailing blank bytes (below 33 as
// a signed byte); an empty line is dropped.
void append_line(std::vector<char>* list, const char* p, size_t n) {
  // Only the bytes before the first NUL count.
  const char* nul = static_cast<const char*>(memchr(p, '\0', n));
  if (nul != nullptr) n = static_cast<size_t>(nul - p);
  while (n > 0 && static_cast<signed char>(p[n - 1]) < 33) --n;
  if (n == 0) return;
  list->insert(list->end(), p, p + n);
  // Each kept line ends with its own NUL in the list.
  list->push_back('\0');
}

void get_text(ConfigHandle* h, const char* key, char* dst, size_t size) {
  // Any non-zero result leaves dst empty; the size is passed as int32_t.
  if (ConfigGetStr(h, dst, NOTIFY_DESC_SECTION, key, static_cast<int32_t>(size)) != 0) dst[0] = 0;
}

int32_t get_int(ConfigHandle* h, const char* key, int32_t missing) {
  int32_t v = 0;
  // Any non-zero result gives the caller's missing value.
  return ConfigGetInt(h, &v, NOTIFY_DESC_SECTION, key) == 0 ? v : missing;
}

}  // namespace

extern "C" {

void notify_desc_unique_suffix(char out[7]) {
  std::string s = unique_suffix();
  // Six characters and a NUL fill the 7-byte array.
  memcpy(out, s.data(), 6);
  out[6] = '\0';
}

// Copies at most dst_size - 1 bytes and turns CR and LF into spaces so a value stays on its one
// line; a null src gives an empty string, and the return value is the length written, e.g.
// "ab\ncd" into 4 bytes gives "ab " and 3.
size_t notify_desc_clean_text(char* dst, size_t dst_size, const char* src) {
  if (dst == nullptr || dst_size == 0) return 0;
  size_t n = 0;
  if (src != nullptr) {
    for (; src[n] != '\0' && n + 1 < dst_size; ++n) {
      dst[n] = (src[n] == '\r' || src[n] == '\n') ? ' ' : src[n];
    }
  }
  dst[n] = '\0';
  return n;
}

// Returns the full length of the text whatever out_size is; out, when given, gets as much as fits
// plus a NUL.
size_t notify_desc_format(const NotifyDesc* d, char* out, size_t out_size) {
  if (d == nullptr) return 0;
  // The message is cut to NOTIFY_DESC_MSG_MAX bytes.
  char msg[NOTIFY_DESC_MSG_MAX + 1];
  notify_desc_clean_text(msg, sizeof msg, d->msg);
  std::string text = "[ " NOTIFY_DESC_SECTION " ]\n";
  // Sized for the longest line, the clip name line with a name of up to NOTIFY_DESC_NAME_MAX
  // bytes.
  char line[NOTIFY_DESC_NAME_MAX + 64];
  snprintf(line, sizeof line, "ch=%d\n", static_cast<int>(d->ch));
  text += line;
  // The time word is unsigned seconds; written as the descriptor always
  // wrote it, a 32-bit integer (read back through the same 32 bits).
  snprintf(line, sizeof line, "time=%i\n", static_cast<int>(static_cast<int32_t>(d->time)));
  text += line;
  text += "msg='";
  text += msg;
  text += "'\n";
  // At most NOTIFY_DESC_MAX_CLIPS clips are written, and a negative count writes none.
  int count = d->vids_cnt;
  if (count < 0) count = 0;
  if (count > NOTIFY_DESC_MAX_CLIPS) count = NOTIFY_DESC_MAX_CLIPS;
  snprintf(line, sizeof line, "vids_cnt=%d\n", count);
  text += line;
  for (int k = 0; k < count; ++k) {
    char name[NOTIFY_DESC_NAME_MAX + 1];
    notify_desc_clean_text(name, sizeof name, d->vids[k].name);
    snprintf(line, sizeof line, "vids_%d_ch=%d\n", k, static_cast<int>(d->vids[k].ch));
    text += line;
    snprintf(line, sizeof line, "vids_%d_name='%s'\n", k, name);
    text += line;
  }
  if (out != nullptr && out_size > 0) {
    size_t n = text.size() < out_size - 1 ? text.size() : out_size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size();
}

int notify_desc_write(const char* dir, const NotifyDesc* d, char* path_out, size_t path_size) {
  if (dir == nullptr || d == nullptr || dir[0] == '\0') return NOTIFY_DESC_E_ARG;
  std::string text;
  // The first call only measures; the second fills a buffer one byte longer for the NUL, and the
  // resize trims back to the text length.
  text.resize(notify_desc_format(d, nullptr, 0) + 1);
  text.resize(notify_desc_format(d, text.data(), text.size()));
  const std::string folder = folder_with_slash(dir);
  // Both the staging and the final names begin with "a", the channel number and "_".
  const std::string prefix = "a" + std::to_string(d->ch) + "_";

  // Stage under a hidden name that postwarden's scan never matches.
  std::string staging;
  int fd = -1;
  // O_EXCL makes a taken name fail with EEXIST, and another suffix is tried up to 100 times; any
  // other open error returns at once.
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    staging = folder + "." + prefix + unique_suffix() + ".new";
    fd = open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return NOTIFY_DESC_E_IO;
  }
  if (fd < 0) return NOTIFY_DESC_E_IO;
  // The data reaches the disk before the file gets its visible name.
  if (!write_all(fd, text.data(), text.size()) || fdatasync(fd) != 0) {
    int e = errno;
    close(fd);
    unlink(staging.c_str());
    // errno is restored because close and unlink may change it.
    errno = e;
    return NOTIFY_DESC_E_IO;
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(staging.c_str());
    errno = e;
    return NOTIFY_DESC_E_IO;
  }
  // Publish under a name no other descriptor has: link() never replaces.
  // Folders that cannot link (FAT) take a rename to a name that was free.
  std::string final_path;
  int err = 0;
  // link fails with EEXIST on a taken name, so a new suffix is tried; if all 100 names are taken,
  // err stays EEXIST and the write fails.
  for (int tries = 0; tries < 100; ++tries) {
    final_path = folder + prefix + unique_suffix() + NOTIFY_DESC_SUFFIX;
    if (link(staging.c_str(), final_path.c_str()) == 0) {
      unlink(staging.c_str());
      err = 0;
      break;
    }
    err = errno;
    if (err == EEXIST) continue;
    // rename would replace an existing file, so it is used only after lstat finds the name free.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK) {
      struct stat st;
      if (lstat(final_path.c_str(), &st) == 0) continue;
      if (rename(staging.c_str(), final_path.c_str()) == 0) {
        err = 0;
        break;
      }
      err = errno;
    }
    // Any other error ends the loop with err set.
    break;
  }
  if (err != 0) {
    unlink(staging.c_str());
    errno = err;
    return NOTIFY_DESC_E_IO;
  }
  // The name counts once the folder holds it through a power cut.
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  // A short path_out gets a truncated path.
  if (path_out != nullptr && path_size > 0) snprintf(path_out, path_size, "%s", final_path.c_str());
  return NOTIFY_DESC_OK;
}

// out is reset first, with ch -1 for the descriptor and every clip, so each error return leaves
// those defaults.
int notify_desc_parse(const char* text, size_t size, int max_clips, NotifyDesc* out) {
  if (out == nullptr) return NOTIFY_DESC_E_ARG;
  memset(out, 0, sizeof *out);
  out->ch = -1;
  for (NotifyDescClip& c : out->vids) c.ch = -1;
  if (text == nullptr || size > NOTIFY_DESC_FILE_MAX) return NOTIFY_DESC_E_FORMAT;

  std::vector<char> list;
  list.reserve(size + 2);
  size_t start = 0;
  // The loop runs to i == size so a last line without a newline is also taken.
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\n') {
      append_line(&list, text + start, i - start);
      start = i + 1;
    }
  }
  // An extra NUL after the last line's NUL ends the list.
  list.push_back('\0');
  ConfigHandle* h = ConfigOpenMem(list.data(), static_cast<int32_t>(list.size()));
  if (h == nullptr) return NOTIFY_DESC_E_FORMAT;
  int32_t probe = 0;
  // A result of 1 for the ch key rejects the text, while other failures leave ch at -1.
  if (ConfigGetInt(h, &probe, NOTIFY_DESC_SECTION, "ch") == 1) {
    ConfigClose(h);
    return NOTIFY_DESC_E_FORMAT;
  }
  out->ch = get_int(h, "ch", -1);
  out->time = static_cast<uint32_t>(get_int(h, "time", 0));
  get_text(h, "msg", out->msg, sizeof out->msg);
  // The clip count is bounded by max_clips, itself clamped to 0..NOTIFY_DESC_MAX_CLIPS; clips past
  // the count keep ch -1 and an empty name.
  if (max_clips > NOTIFY_DESC_MAX_CLIPS) max_clips = NOTIFY_DESC_MAX_CLIPS;
  if (max_clips < 0) max_clips = 0;
  int32_t count = get_int(h, "vids_cnt", 0);
  if (count < 0) count = 0;
  if (count > max_clips) count = max_clips;
  out->vids_cnt = count;
  for (int k = 0; k < count; ++k) {
    char key[32];
    snprintf(key, sizeof key, "vids_%d_ch", k);
    out->vids[k].ch = get_int(h, key, -1);
    snprintf(key, sizeof key, "vids_%d_name", k);
    get_text(h, key, out->vids[k].name, sizeof out->vids[k].name);
  }
  ConfigClose(h);
  return NOTIFY_DESC_OK;
}

int notify_desc_read(const char* path, int max_clips, NotifyDesc* out) {
  if (path == nullptr || out == nullptr) return NOTIFY_DESC_E_ARG;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NOTIFY_DESC_E_IO;
  // One byte more than NOTIFY_DESC_FILE_MAX is read, so an oversized file reaches parse with a
  // size it rejects instead of being cut silently.
  std::vector<char> buf(NOTIFY_DESC_FILE_MAX + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      errno = e;
      return NOTIFY_DESC_E_IO;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return notify_desc_parse(buf.data(), got, max_clips, out);
}

// Only an absolute path is used, with a trailing slash added and room left for the NUL; otherwise
// NOTIFY_DESC_DEFAULT_DIR is written and 0 returned, e.g. "/mnt/clips" gives "/mnt/clips/" and 1,
// "clips" gives the default and 0.
int notify_desc_clip_folder(const char* configured, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  std::string f = configured != nullptr ? configured : "";
  bool used = !f.empty() && f[0] == '/';
  if (used && f.back() != '/') f.push_back('/');
  if (used && f.size() >= out_size) used = false;
  if (!used) f = NOTIFY_DESC_DEFAULT_DIR;
  snprintf(out, out_size, "%s", f.c_str());
  return used ? 1 : 0;
}

int notify_desc_clip_name_ok(const char* dir, const char* name) {
  if (dir == nullptr || name == nullptr || dir[0] == '\0') return 0;
  size_t dn = strlen(dir);
  while (dn > 1 && dir[dn - 1] == '/') --dn;
  if (strncmp(name, dir, dn) != 0) return 0;
  const char* rest = name + dn;
  if (dir[dn - 1] != '/') {
    // Without this boundary check, dir "/video" would match "/video2/x".
    if (*rest != '/') return 0;
  }
  while (*rest == '/') ++rest;
  size_t rn = strlen(rest);
  const size_t sn = strlen(NOTIFY_DESC_CLIP_SUFFIX);
  // The rest must be a plain file name, longer than the suffix and ending in it.
  if (rn <= sn || strchr(rest, '/') != nullptr) return 0;
  return strcmp(rest + rn - sn, NOTIFY_DESC_CLIP_SUFFIX) == 0 ? 1 : 0;
}

}  // extern "C"
