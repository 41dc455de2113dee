// Writing the clips: one AVI file per camera and alarm, in the fixed clip
// layout (movie list at byte 2036, "00db" chunks whose size counts the pad
// byte, every index entry flagged 0x10).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>

#include "lib/platform/log.h"
#include "lib/platform/sysroot.h"
#include "notify/clipsaver/clipsaver.h"

namespace {

constexpr uint32_t kWidth = 704;
constexpr uint32_t kHeight = 576;
constexpr uint32_t kMoviOffset = 2036;

// Opens the writer over fd with the clip's headers for stream.
int open_clip_writer(const ClipSaverState* gv, int stream, int fd, AviWriter** out) {
  const AviMainHeader main{40000, 750000, 0,      AVIF_TRUSTCKTYPE | AVIF_HASINDEX,
                           0,     120000, kWidth, kHeight};
  uint8_t bitmap[AVI_BITMAP_FORMAT_SIZE];
  avi_bitmap_format(kWidth, kHeight, 12, AVI_FOURCC('X', 'V', 'I', 'D'), 0x252000, bitmap);
  AviStream s{};
  AviStreamHeader& h = s.header;
  h.type = AVI_FOURCC('v', 'i', 'd', 's');
  h.handler = AVI_FOURCC('x', 'v', 'i', 'd');
  const ClipRate rate = clip_rate(gv->on, gv->fdiv, stream);
  h.scale = rate.scale;
  h.rate = rate.rate;
  h.suggested_buffer_size = kWidth * kHeight * 4 + 40;
  h.quality = 10000;
  h.frame[2] = static_cast<int16_t>(kWidth);
  h.frame[3] = static_cast<int16_t>(kHeight);
  s.chunk_id = AVI_FOURCC('0', '0', 'd', 'b');
  s.format = bitmap;
  s.format_size = sizeof bitmap;
  AviLayout layout{};
  layout.movi_offset = kMoviOffset;
  layout.size_counts_pad = 1;
  return avi_writer_open(fd, &main, &s, 1, &layout, out);
}

void close_fd(ClipStream& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

// Removes what was written of the stream's clip and gives the clip up.
void drop_clip(ClipStream& c) {
  avi_writer_discard(c.writer);
  c.writer = nullptr;
  close_fd(c);
  unlink(dv::sys_path(c.base).c_str());
  c.base.clear();
}

// Index, sizes, data on the disc, then the ".avi" name: a clip exists under
// its listed name only when it is complete. false when any step failed (the
// clip's file is removed then).
bool finish_clip(ClipStream& c) {
  const uint64_t size = avi_writer_size(c.writer);
  int rc = avi_writer_finish(c.writer);
  c.writer = nullptr;
  const std::string path = dv::sys_path(c.base);
  // A chunk that failed half-way may have left bytes past the index.
  bool ok = rc == AVI_OK && ftruncate(c.fd, static_cast<off_t>(size)) == 0 && fdatasync(c.fd) == 0;
  if (ok)
    ok = close(c.fd) == 0;
  else
    close(c.fd);
  c.fd = -1;
  if (ok) ok = rename(path.c_str(), (path + NOTIFY_DESC_CLIP_SUFFIX).c_str()) == 0;
  if (!ok) {
    dv::log_msg("save avi data %s\n", std::strerror(errno));
    unlink(path.c_str());
  }
  c.base.clear();
  return ok;
}

}  // namespace

ClipRate clip_rate(const uint8_t on[CS_STREAMS], const uint8_t fdiv[CS_STREAMS], int stream) {
  uint32_t n = 0, p = 0;
  for (int s = 0; s < CS_STREAMS; ++s) {
    if (!on[s]) continue;
    if (s < stream) ++p;
    ++n;
  }
  if (n == 3) n = p == 0 ? 2 : 4;  // the first takes every other picture
  if (n == 0) n = 1;               // ON switched off under an open clip
  const uint32_t div = (stream >= 0 && stream < CS_STREAMS && fdiv[stream] != 0) ? fdiv[stream] : 1;
  // 75 pictures in 3 seconds, shared by n cameras, each keeping 1 in div.
  const uint32_t per = n * div;
  if (75 % per == 0) return {3, 75 / per};
  const uint32_t common = std::gcd(per * 3, 75u);
  return {per * 3 / common, 75 / common};
}

int SaveVideoStream(ClipSaverState* gv, int stream, const HubMessage& notice,
                    const uint8_t* payload) {
  ClipStream& c = gv->clips[stream];
  if (c.base.empty()) return 0;
  if (c.writer == nullptr) {
    // A clip starts at a key frame, so that every clip decodes from its
    // first frame.
    if (!(notice.type & SHM_MSG_FLAG_KEY)) return 0;
    const std::string path = dv::sys_path(c.base);
    c.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (c.fd < 0) {
      dv::log_msg("create avi file %s\n", std::strerror(errno));
      return -1;
    }
    int rc = open_clip_writer(gv, stream, c.fd, &c.writer);
    if (rc != AVI_OK) {
      dv::log_msg("save avi data %s\n",
                  rc == AVI_E_IO ? std::strerror(errno) : avi_result_text(rc));
      c.writer = nullptr;
      close_fd(c);
      unlink(path.c_str());
      return -1;
    }
  }
  int rc = avi_writer_add(c.writer, 0, payload, static_cast<uint32_t>(notice.size), AVIIF_KEYFRAME);
  if (rc == AVI_OK) return 0;
  if (rc == AVI_E_NOMEM) {
    dv::log_msg("can't allocate memory for idx1\n");
  } else {
    dv::log_msg("save avi data %s\n", rc == AVI_E_IO ? std::strerror(errno) : avi_result_text(rc));
  }
  // The clip ends here: finished with the frames it has when the disc
  // still takes its index, else removed. Recording goes on.
  if (avi_writer_chunks(c.writer, 0) == 0) {
    drop_clip(c);
  } else if (finish_clip(c)) {
    gv->clip_closed = true;
  }
  return -1;
}

void CloseVideoStream(ClipSaverState* gv, int stream) {
  ClipStream& c = gv->clips[stream];
  if (c.writer == nullptr) return;
  if (finish_clip(c)) gv->clip_closed = true;
}
