// The framework's callbacks: settings, alarm logic, descriptors, and the
// wake-up of postwarden.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/platform/exec.h"
#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "notify/clipsaver/clipsaver.h"

namespace {

ClipSaverState* state(void* user) { return static_cast<ClipSaverState*>(user); }

void read_text(ConfigHandle* ini, const char* section, const char* key, size_t max,
               const std::string& def, std::string* out) {
  std::vector<char> buf(max + 1);
  if (ConfigGetStr(ini, buf.data(), section, key, static_cast<int32_t>(buf.size())) == 0) {
    *out = buf.data();
  } else {
    *out = def;
  }
}

int read_int(ConfigHandle* ini, const char* section, const char* key, int def) {
  int32_t v = 0;
  return ConfigGetInt(ini, &v, section, key) == 0 ? v : def;
}

bool stream_on(const ClipSaverState* gv, int stream) {
  return stream >= 0 && stream < CS_STREAMS && gv->on[stream];
}

void record_alarm(ClipSaverState* gv, int event_stream, int32_t time, const std::string& text) {
  gv->pending_stream = event_stream;
  gv->pending_time = time;
  gv->pending_text = text.substr(0, NOTIFY_DESC_MSG_MAX);
}

void wake_postwarden(ClipSaverState* gv) {
  if (gv->wake) {
    gv->wake();
  } else {
    signal_postwarden();
  }
}

// A base name for stream's next clip: free under its own name and its
// ".avi" name, and not another stream's.
std::string new_base_name(const ClipSaverState* gv, int stream) {
  std::string name;
  for (int tries = 0; tries < 100; ++tries) {
    char suffix[7];
    notify_desc_unique_suffix(suffix);
    name = gv->clip_dir + "ch" + std::to_string(stream) + "_" + suffix;
    struct stat st;
    const std::string real = dv::sys_path(name);
    if (lstat(real.c_str(), &st) == 0 || lstat((real + NOTIFY_DESC_CLIP_SUFFIX).c_str(), &st) == 0)
      continue;
    bool taken = false;
    for (const ClipStream& c : gv->clips) taken = taken || c.base == name;
    if (!taken) break;
  }
  return name;
}

// What an earlier run left when it ended without finishing (killed, power
// cut): clips under their base names (never complete) and descriptors under
// their staging names. Only one clipsaver runs, so at its start nothing of
// the kind belongs to anyone.
void sweep_leftovers(const std::string& logical_folder) {
  const std::string folder = dv::sys_path(logical_folder);
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (is_leftover(n)) unlink((folder + n).c_str());
  }
  closedir(d);
}

// n[at..] is "<digits>_XXXXXX" (a stream number, then a unique suffix).
bool numbered_unique(const std::string& n, size_t at) {
  size_t i = at;
  if (i < n.size() && n[i] == '-') ++i;
  const size_t digits = i;
  while (i < n.size() && std::isdigit(static_cast<unsigned char>(n[i]))) ++i;
  if (i == digits || i - digits > 3 || i >= n.size() || n[i] != '_') return false;
  if (n.size() != i + 7) return false;
  for (size_t k = i + 1; k < n.size(); ++k) {
    if (!std::isalnum(static_cast<unsigned char>(n[k]))) return false;
  }
  return true;
}

}  // namespace

bool is_leftover(const std::string& n) {
  if (n.rfind("ch", 0) == 0) return numbered_unique(n, 2);
  const std::string staged = ".new";
  if (n.rfind(".a", 0) == 0 && n.size() > staged.size() &&
      n.compare(n.size() - staged.size(), staged.size(), staged) == 0) {
    return numbered_unique(n.substr(0, n.size() - staged.size()), 2);
  }
  return false;
}

std::string lock_message(const std::string& templ, const std::string& name) {
  std::string out;
  bool named = false;
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '%' && i + 1 < templ.size()) {
      if (templ[i + 1] == 's' && !named) {
        out += name;
        named = true;
        ++i;
        continue;
      }
      if (templ[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += templ[i];
  }
  return out;
}

void signal_postwarden() {
  // The pid file the start script keeps; the process must still be
  // postwarden (a pid is reused once its process has ended, and SIGUSR1
  // would end most other programs).
  std::ifstream f(dv::sys_path(CS_PIDFILE));
  long pid = 0;
  if (f >> pid && pid > 1) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "postwarden" &&
        kill(static_cast<pid_t>(pid), SIGUSR1) == 0) {
      return;
    }
  }
  dv::run_argv({"killall", "-q", "-usr1", "postwarden"});
}

void OnConfigReload(void* user, ConfigHandle* ini, const char*, const uint8_t* base, int32_t,
                    int32_t, int32_t budget, const uint8_t* on, const uint8_t* fdiv, const uint8_t*,
                    int*) {
  ClipSaverState* gv = state(user);
  if (gv == nullptr) return;
  gv->base = base;
  // The budget is 2/3 of the segment (rounded down): the segment holds at
  // least 3/2 of it.
  gv->segment_size = static_cast<int64_t>(budget) * 3 / 2;
  for (int s = 0; s < CS_STREAMS; ++s) {
    gv->on[s] = on != nullptr ? on[s] : 0;
    gv->fdiv[s] = fdiv != nullptr ? fdiv[s] : 1;
  }
  if (ini == nullptr) return;
  gv->mail_video = read_int(ini, "smtp_mail", "mail_video", 0);
  std::string configured;
  read_text(ini, "smtp_mail", "video_stream_dir", CS_DIR_MAX, CS_DEFAULT_DIR, &configured);
  // A relative or empty folder would land wherever the daemon was started;
  // postwarden takes the same folder by the same rule.
  char folder[CS_DIR_MAX + 2];
  if (!notify_desc_clip_folder(configured.c_str(), folder, sizeof folder)) {
    dv::log_msg("video_stream_dir '%s' is not an absolute folder, %s used\n", configured.c_str(),
                folder);
  }
  gv->clip_dir = folder;
  if (!gv->swept) {
    gv->swept = true;
    sweep_leftovers(gv->clip_dir);
  }
  gv->notify_move = read_int(ini, "smtp_mail", "notify_move", 0);
  gv->notify_event = read_int(ini, "smtp_mail", "notify_event", 0);
  gv->notify_by_rs = read_int(ini, "smtp_mail", "notify_by_rs", 0);
  for (int i = 0; i < CS_SERIAL_INPUTS; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "name%d", i);
    read_text(ini, "rsconfig", key, CS_RS_NAME_MAX, "Switch " + std::to_string(i), &gv->rs_name[i]);
    std::snprintf(key, sizeof key, "lock%d", i);
    gv->rs_lock[i] = read_int(ini, "rsconfig", key, 1);
  }
  read_text(ini, "rsconfig", "message_lock_on", CS_LOCK_MESSAGE_MAX, "%s - activating",
            &gv->lock_on);
  read_text(ini, "rsconfig", "message_lock_off", CS_LOCK_MESSAGE_MAX, "%s - deactivating",
            &gv->lock_off);
  gv->rs_stream = read_int(ini, "rsconfig", "drep", CS_NO_STREAM);
}

int BeforeSaveGOPData(void* user, HubMessage*) {
  state(user)->clip_closed = false;
  return 0;
}

int SaveBlock(void* user, HubMessage* m, int, int, int clip) {
  ClipSaverState* gv = state(user);
  if (!gv->mail_video || !clip || m == nullptr) return 0;
  const int stream = hub_stream(m->type);
  if (stream >= CS_STREAMS || m->size <= 0 || gv->base == nullptr) return 0;
  // Only a payload inside the frame arena is read.
  if (m->offset < HUB_ARENA_START || static_cast<int64_t>(m->offset) + m->size > gv->segment_size) {
    return 0;
  }
  // A frame that could not be stored ends or delays its clip only; the
  // framework would end the whole run on a non-zero result.
  SaveVideoStream(gv, stream, *m, gv->base + m->offset);
  return 0;
}

void CloseVids(void* user, int stream) {
  ClipSaverState* gv = state(user);
  if (stream < 0 || stream >= CS_STREAMS) return;
  if (gv->mail_video) CloseVideoStream(gv, stream);
  // A clip whose file never came to be is given up here, so the camera
  // takes part in the next alarm's clips.
  if (gv->clips[stream].writer == nullptr) gv->clips[stream].base.clear();
}

void AfterSaveGOPData(void* user) {
  ClipSaverState* gv = state(user);
  if (gv->clip_closed) wake_postwarden(gv);
  gv->clip_closed = false;
}

// The end of a run (stop or reload): clips still open are finished as they
// are, so that their descriptors' mails go out; pending ones are given up.
void CloseFiles(void* user) {
  ClipSaverState* gv = state(user);
  bool closed = false;
  for (int s = 0; s < CS_STREAMS; ++s) {
    gv->clip_closed = false;
    CloseVideoStream(gv, s);
    closed = closed || gv->clip_closed;
    gv->clips[s].base.clear();
  }
  gv->clip_closed = false;
  if (closed) wake_postwarden(gv);
}

void BeforeAchtungLogic(void* user) {
  ClipSaverState* gv = state(user);
  gv->pending_stream = -1;
  for (bool& w : gv->wanted) w = false;
}

int VidsAchtung(void* user, int text_stream, int source_stream, int32_t gop_time,
                const char* text) {
  ClipSaverState* gv = state(user);
  int enabled;
  if (text_stream == gv->rs_stream) {
    enabled = gv->notify_by_rs;
  } else if (text_stream >= 128 && text_stream <= 143) {
    enabled = gv->notify_move;
  } else {
    return 0;
  }
  if (!enabled) return 0;
  if (gv->mail_video) {
    record_alarm(gv, text_stream, gop_time, text != nullptr ? text : "");
    if (source_stream >= 0 && source_stream < CS_STREAMS && stream_on(gv, source_stream)) {
      gv->wanted[source_stream] = true;
    }
  }
  return 1;
}

int VidsRSAchtung(void* user, int input, int32_t gop_time) {
  ClipSaverState* gv = state(user);
  if (input < 0 || input >= CS_SERIAL_INPUTS) return 0;
  const std::string text =
      lock_message(gv->rs_lock[input] ? gv->lock_on : gv->lock_off, gv->rs_name[input]);
  if (!gv->notify_by_rs) return 0;
  if (gv->mail_video) {
    record_alarm(gv, gv->rs_stream, gop_time, text);
    if (stream_on(gv, input)) gv->wanted[input] = true;
  }
  return 1;
}

int VidsCommonAchtung(void* user, int stream) {
  ClipSaverState* gv = state(user);
  if (gv->pending_stream == -1) return 0;
  if (stream_on(gv, stream)) gv->wanted[stream] = true;
  return 1;
}

void AfterAchtungLogic(void* user) { dsc_save(state(user)); }

void dsc_save(ClipSaverState* gv) {
  if (gv->pending_stream == -1) return;
  NotifyDesc d{};
  d.ch = gv->pending_stream;
  d.time = static_cast<uint32_t>(gv->pending_time);
  std::snprintf(d.msg, sizeof d.msg, "%s", gv->pending_text.c_str());
  // Streams whose clip of an earlier alarm still runs are not listed again:
  // that clip belongs to the earlier descriptor.
  std::string bases[CS_STREAMS];
  for (int s = 0; s < CS_STREAMS; ++s) {
    if (!gv->wanted[s] || !gv->clips[s].base.empty()) continue;
    bases[s] = new_base_name(gv, s);
    NotifyDescClip& c = d.vids[d.vids_cnt++];
    c.ch = s;
    std::snprintf(c.name, sizeof c.name, "%s%s", bases[s].c_str(), NOTIFY_DESC_CLIP_SUFFIX);
  }
  char path[1024];
  if (notify_desc_write(dv::sys_path(gv->clip_dir).c_str(), &d, path, sizeof path) !=
      NOTIFY_DESC_OK) {
    dv::log_msg("Can't open file: %s\n",
                (gv->clip_dir + "a" + std::to_string(d.ch) + "_XXXXXX.dsc").c_str());
    return;
  }
  for (int s = 0; s < CS_STREAMS; ++s) {
    if (!bases[s].empty()) gv->clips[s].base = bases[s];
  }
  // Without clips the text-only mail can go out now; else the wake-up
  // follows when a clip is complete.
  if (d.vids_cnt == 0) wake_postwarden(gv);
}
