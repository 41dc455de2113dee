#include "snapshot/snap_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/jcodec/jcodec.h"
#include "lib/platform/log.h"
#include "lib/platform/time_word.h"
#include "snapshot/snap_files.h"
#include "snapshot/snap_request.h"
#include "snapshot/snap_scale.h"

namespace snapbot {
namespace {

// Room for the largest snapshot (352 x 288).
constexpr int kJpegCapacity = 160000;

std::string take(char* p) {
  std::string s = p != nullptr ? p : "";
  std::free(p);
  return s;
}

std::string picture_path(const Picture& p) {
  return take(generate_path_to_cached_image(p.camera, p.width, p.height));
}

void remove_pictures(const std::vector<Picture>& pics) {
  for (const Picture& p : pics) {
    std::string path = picture_path(p);
    if (!path.empty()) ::unlink(path.c_str());
  }
}

// Whether a signal may still go to the requester: a process of its own
// that has not given up waiting.
bool may_answer(Service* s, const Ask& a) {
  if (!pid_answerable(a.pid) || !s->io.process_alive(s->io.ctx, a.pid)) {
    dv::log_msg("Request of process %d dropped: no such process to answer", a.pid);
    return false;
  }
  if (request_age(s->io.now(s->io.ctx), a.time_word) == Age::kClientGaveUp) {
    dv::log_msg("Request of process %d dropped: its client no longer waits", a.pid);
    return false;
  }
  return true;
}

bool same_picture(const Picture& a, const Picture& b) {
  return a.camera == b.camera && a.width == b.width && a.height == b.height;
}

// The picture is about to be written anew: its old file no longer waits
// for removal (it would take the new one along).
void undoom(Service* s, const Picture& p) {
  std::erase_if(s->doomed, [&](const Doomed& d) { return same_picture(d.pic, p); });
}

void doom(Service* s, const std::vector<Picture>& pics, int64_t now) {
  for (const Picture& p : pics) {
    undoom(s, p);
    if (s->doomed.size() >= kMaxDoomed) {
      remove_pictures({s->doomed.front().pic});
      s->doomed.erase(s->doomed.begin());
    }
    s->doomed.push_back({p, now + kGraceSeconds});
  }
}

void answer_error(Service* s, const Ask& a, int code) {
  if (!may_answer(s, a)) return;
  std::string text = take(get_error_string(code));
  std::string report = take(generate_path_to_error_report(a.pid));
  if (report.empty() || put_file(report, text.data(), text.size()) != kPutOk) {
    dv::log_msg("Can't create report file!");
  }
  // A refusal starts the cache afresh. Every file goes after its slot,
  // however young, once its grace is over: a file no slot vouches for must
  // not stay until the stop, or a client could fill the temporary folder by
  // alternating pictures and refusals. Right away would pull the picture
  // from under a client answered a moment before (another camera's refusal
  // between its SIGUSR1 and its open).
  doom(s, cache_forget_all(&s->cache), s->io.now(s->io.ctx));
  s->io.send_signal(s->io.ctx, a.pid, SIGUSR2);
}

// SIGUSR1 to the requester and to everyone already waiting for the same
// camera and size: the picture just made serves them all. Without reuse
// every request has a picture of its own: one that came after this picture
// was made would otherwise be answered with it.
void answer_ok(Service* s, const Ask& a) {
  if (may_answer(s, a)) s->io.send_signal(s->io.ctx, a.pid, SIGUSR1);
  if (!s->reuse) return;
  SnapRequest more;
  while (s->io.take_waiting(s->io.ctx, a.mtype, &more)) {
    const Ask b = ask_from_request(more);
    if (may_answer(s, b)) s->io.send_signal(s->io.ctx, b.pid, SIGUSR1);
  }
}

// Scales the driver's picture to the coded size of the request and writes
// the JPEG to path. Returns 0 or -1 (logged).
int make_jpeg(const Grabbed& g, const Ask& a, const std::string& path) {
  static uint8_t jpeg[kJpegCapacity];
  const int w = coded_side(a.width), h = coded_side(a.height);
  std::vector<uint8_t> scaled;
  if (scale_zarn3(g.pixels.empty() ? nullptr : g.pixels.data(), g.width, g.height, w, h, &scaled) !=
      0) {
    dv::log_msg("Invalid arguments\n");
    return -1;
  }
  const int n = fast_jpeg_compress(jpeg, kJpegCapacity, scaled.data(), nullptr,
                                   static_cast<uint8_t>(w / 16), static_cast<uint8_t>(h / 16));
  if (n <= 0) {
    dv::log_msg("Cannot generate jpeg\n");
    return -1;
  }
  const int put = put_file(path, jpeg, static_cast<size_t>(n));
  if (put == kPutCannotCreate) {
    dv::log_msg("Cannot open jpeg file for writing: %s\n", path.c_str());
    return -1;
  }
  if (put != kPutOk) {
    dv::log_msg("Cannot write jpeg to file\n");
    return -1;
  }
  return 0;
}

}  // namespace

void service_init(Service* s, const ServiceIo& io, bool reuse) {
  cache_clear(&s->cache);
  s->doomed.clear();
  s->reuse = reuse;
  s->io = io;
}

void service_handle(Service* s, const SnapRequest& m, size_t body_bytes) {
  service_sweep(s, s->io.now(s->io.ctx));
  const Ask a = ask_from_request(m);
  // Nobody to answer: a signal would go to init, to a process group or to
  // every process, or to nobody at all.
  if (!pid_answerable(a.pid) || !s->io.process_alive(s->io.ctx, a.pid)) {
    dv::log_msg("Request of process %d dropped: no such process to answer", a.pid);
    return;
  }
  if (body_bytes < SNAPBOT_REQUEST_BODY) {
    // Its time did not come with it: answered as made now.
    Ask cut = a;
    cut.time_word = dv::time_to_word(s->io.now(s->io.ctx));
    dv::log_msg("Incorrect request.");
    answer_error(s, cut, SNAPBOT_GENERAL_ERROR);
    return;
  }
  const int64_t now = s->io.now(s->io.ctx);
  switch (request_age(now, a.time_word)) {
    case Age::kClientGaveUp:
      dv::log_msg("Request of process %d dropped: its client no longer waits", a.pid);
      return;
    case Age::kTooLong:
      answer_error(s, a, SNAPBOT_TOO_LONG_IN_QUEUE);
      return;
    case Age::kFresh:
      break;
  }
  if (!s->io.hour_allowed(s->io.ctx, now)) {
    answer_error(s, a, SNAPBOT_DENIED_BY_SHEDULE);
    return;
  }
  if (!fields_valid(a)) {
    dv::log_msg("Incorrect request.");
    answer_error(s, a, SNAPBOT_GENERAL_ERROR);
    return;
  }

  const Picture want{a.camera, a.width, a.height};
  CachePass pass = cache_pass(&s->cache, want, now, s->reuse);
  remove_pictures(pass.expired);
  if (pass.hit >= 0) {
    answer_ok(s, a);
    return;
  }
  if (pass.free < 0) {
    dv::log_msg("Too many images saved, can't generate more.");
    answer_error(s, a, SNAPBOT_MAXIMUM_IMAGES_SAVED);
    return;
  }

  Grabbed g;
  bool stalled = false;
  switch (s->io.grab(s->io.ctx, a.camera, &g, &stalled)) {
    case kGrabOk:
      break;
    case kGrabNotCaptured:
      answer_error(s, a, SNAPBOT_CAMERA_IS_OFF);
      return;
    case kGrabNoSignal:
      answer_error(s, a, SNAPBOT_NO_SIGNAL);
      return;
    default:
      if (stalled) {
        dv::log_msg("Camera %d gave no new picture for %d ms", a.camera, kGiveUpMs);
      }
      dv::log_msg("Serious error: can't get YUV from driver!");
      answer_error(s, a, SNAPBOT_DRIVER_ERROR);
      return;
  }

  cache_forget(&s->cache, want);
  undoom(s, want);
  const std::string path = picture_path(want);
  if (path.empty() || make_jpeg(g, a, path) != 0) {
    dv::log_msg("Error during compressing to jpeg. file_path: %s, xsize: %d, ysize: %d",
                path.c_str(), g.width, g.height);
    if (!path.empty()) ::unlink(path.c_str());  // no slot vouches for it any more
    answer_error(s, a, SNAPBOT_CANT_CREATE_JPEG);
    return;
  }
  cache_store(&s->cache, pass.free, want, s->io.now(s->io.ctx));
  answer_ok(s, a);
}

bool service_sweep(Service* s, int64_t now) {
  std::erase_if(s->doomed, [&](const Doomed& d) {
    // A clock set back leaves due far ahead: the grace never lasts longer
    // than it was given.
    const bool over = now >= d.due || d.due - now > kGraceSeconds;
    if (over) remove_pictures({d.pic});
    return over;
  });
  return !s->doomed.empty();
}

void service_forget_all(Service* s) {
  remove_pictures(cache_forget_all(&s->cache));
  for (const Doomed& d : s->doomed) remove_pictures({d.pic});
  s->doomed.clear();
}

}  // namespace snapbot
