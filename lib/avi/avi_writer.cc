/*
 * Writes an AVI file through an opaque writer in three steps. Open builds the whole head in memory
 * and writes it at offset 0: the headers, an optional JUNK filler, and the movie list head with
 * its size left 0. Add appends one chunk at pos and keeps its index entry in memory. Finish writes
 * idx1 after the last chunk, then patches the movie list size, avih, the counted strh lengths and
 * the RIFF size. Finish uses pos, movi_list_at and each strh_at, which open and add record, so
 * open must come first and finish or discard must end every writer.
 */
#include "lib/avi/avi_writer.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "lib/platform/fileio.h"
#include "lib/platform/le.h"

namespace {

// Body sizes only; each chunk also has an 8-byte head. put_main writes 14 words (56 bytes), and
// put_strh writes 48 bytes of fields plus four 16-bit frame values (56).
constexpr uint32_t kAvihSize = 56;
constexpr uint32_t kStrhSize = 56;
// An index entry is four 32-bit words: id, flags, offset, size.
constexpr uint32_t kIndexEntry = 16;
// Bytes before the first stream list: RIFF head (12), hdrl list head (12),
// avih chunk (8 + 56).
constexpr uint32_t kHeadBeforeStreams = 12 + 12 + 8 + kAvihSize;

// Rounds an odd size up to even, since RIFF chunks start at even offsets: 1001 gives 1002, and 6
// stays 6.
uint32_t padded(uint32_t n) { return n + (n & 1u); }

struct IndexEntry {
  uint32_t id;
  uint32_t flags;
  uint32_t offset;  // from the "movi" code
  uint32_t size;
};

// Holds the caller's stream description with its own copy of the format body. add advances chunks
// and bytes, and finish reads them to work out the stream length.
struct StreamState {
  AviStream desc;
  std::vector<uint8_t> format;
  uint32_t chunks = 0;
  uint64_t bytes = 0;
  uint32_t strh_at = 0;  // file offset of the strh body
};

}  // namespace

// Kept on the heap from open until finish or discard; it does not own fd.
struct AviWriter {
  int fd = -1;
  AviMainHeader main{};
  AviLayout layout{};
  std::vector<StreamState> streams;
  std::vector<IndexEntry> index;
  uint64_t limit = AVI_SIZE_LIMIT_DEFAULT;
  uint32_t movi_list_at = 0;  // the "LIST" word of the movie list
  // Also where the next chunk goes, and where finish puts idx1.
  uint64_t pos = 0;           // end of the last chunk written
};

namespace {

// Maps a zero result of write_at to AVI_OK and anything else to AVI_E_IO, leaving errno as the
// call set it.
int write_bytes(AviWriter* w, uint64_t at, const void* p, size_t n) {
  return dv::write_at(w->fd, static_cast<int64_t>(at), p, n) == 0 ? AVI_OK : AVI_E_IO;
}

// Writes the code low byte first, so AVI_FOURCC('R','I','F','F') reads "RIFF" in the file.
void put_fourcc(std::vector<uint8_t>* b, uint32_t code) {
  uint8_t t[4];
  dv::put_u32le(t, code);
  b->insert(b->end(), t, t + 4);
}
void put_u32(std::vector<uint8_t>* b, uint32_t v) { put_fourcc(b, v); }
void put_u16(std::vector<uint8_t>* b, uint16_t v) {
  uint8_t t[2];
  dv::put_u16le(t, v);
  b->insert(b->end(), t, t + 2);
}

// Always 56 bytes. total_frames is 0 at open and stream 0's chunk count at finish, and the four
// reserved words are 0.
void put_main(std::vector<uint8_t>* b, const AviWriter& w, uint32_t total_frames) {
  const AviMainHeader& m = w.main;
  put_u32(b, m.usec_per_frame);
  put_u32(b, m.max_bytes_per_sec);
  put_u32(b, m.padding_granularity);
  put_u32(b, m.flags);
  put_u32(b, total_frames);
  put_u32(b, m.initial_frames);
  put_u32(b, static_cast<uint32_t>(w.streams.size()));
  put_u32(b, m.suggested_buffer_size);
  put_u32(b, m.width);
  put_u32(b, m.height);
  for (int i = 0; i < 4; ++i) put_u32(b, 0);
}

// With count_length set, a video stream (sample_size 0) with 2 chunks gives 2, and an audio stream
// with sample_size 4 and 8 bytes gives 8 / 4 = 2.
uint32_t stream_length(const StreamState& s) {
  const AviStreamHeader& h = s.desc.header;
  if (!s.desc.count_length) return h.length;
  if (h.sample_size == 0) return s.chunks;
  return static_cast<uint32_t>(s.bytes / h.sample_size);
}

// The length word lands 32 bytes into the body, which is where finish patches it.
void put_strh(std::vector<uint8_t>* b, const StreamState& s) {
  const AviStreamHeader& h = s.desc.header;
  put_fourcc(b, h.type);
  put_fourcc(b, h.handler);
  put_u32(b, h.flags);
  put_u16(b, h.priority);
  put_u16(b, h.language);
  put_u32(b, h.initial_frames);
  put_u32(b, h.scale);
  put_u32(b, h.rate);
  put_u32(b, h.start);
  put_u32(b, stream_length(s));
  put_u32(b, h.suggested_buffer_size);
  put_u32(b, h.quality);
  put_u32(b, h.sample_size);
  for (int16_t v : h.frame) put_u16(b, static_cast<uint16_t>(v));
}

// The whole head of the file up to and including the movie list's "movi"
// code, with the sizes known at open (the patched ones as 0).
std::vector<uint8_t> build_head(AviWriter* w) {
  std::vector<uint8_t> b;
  put_fourcc(&b, AVI_FOURCC('R', 'I', 'F', 'F'));
  put_u32(&b, 0);
  put_fourcc(&b, AVI_FOURCC('A', 'V', 'I', ' '));
  // Each stream list takes its LIST head with "strl" (12), the strh head and body (8 + 56), and
  // the strf head with its padded body (8 + format).
  uint32_t strl_total = 0;
  for (const StreamState& s : w->streams)
    strl_total += 12 + 8 + kStrhSize + 8 + padded(static_cast<uint32_t>(s.format.size()));
  put_fourcc(&b, AVI_FOURCC('L', 'I', 'S', 'T'));
  // A list size counts its own code but not its 8-byte head: for one 40-byte format this is 4 + 8
  // + 56 + 124 = 192.
  put_u32(&b, 4 + 8 + kAvihSize + strl_total);
  put_fourcc(&b, AVI_FOURCC('h', 'd', 'r', 'l'));
  put_fourcc(&b, AVI_FOURCC('a', 'v', 'i', 'h'));
  put_u32(&b, kAvihSize);
  put_main(&b, *w, 0);
  for (StreamState& s : w->streams) {
    const uint32_t fsize = static_cast<uint32_t>(s.format.size());
    put_fourcc(&b, AVI_FOURCC('L', 'I', 'S', 'T'));
    put_u32(&b, 4 + 8 + kStrhSize + 8 + padded(fsize));
    put_fourcc(&b, AVI_FOURCC('s', 't', 'r', 'l'));
    put_fourcc(&b, AVI_FOURCC('s', 't', 'r', 'h'));
    put_u32(&b, kStrhSize);
    // Recorded before the body, so it is the file offset of the strh body (108 for the first
    // stream).
    s.strh_at = static_cast<uint32_t>(b.size());
    put_strh(&b, s);
    put_fourcc(&b, AVI_FOURCC('s', 't', 'r', 'f'));
    put_u32(&b, fsize);
    b.insert(b.end(), s.format.begin(), s.format.end());
    if (fsize & 1u) b.push_back(0);
  }
  // For the clip layout the headers end at 212, so the JUNK body is 2036 - 212 - 8 = 1816 bytes.
  // valid_layout keeps this from going negative.
  if (w->layout.movi_offset != 0 && b.size() < w->layout.movi_offset) {
    const uint32_t junk = w->layout.movi_offset - static_cast<uint32_t>(b.size()) - 8;
    put_fourcc(&b, AVI_FOURCC('J', 'U', 'N', 'K'));
    put_u32(&b, junk);
    b.resize(b.size() + junk, 0);
  }
  // The size word after this stays 0 until finish patches it.
  w->movi_list_at = static_cast<uint32_t>(b.size());
  put_fourcc(&b, AVI_FOURCC('L', 'I', 'S', 'T'));
  put_u32(&b, 0);
  put_fourcc(&b, AVI_FOURCC('m', 'o', 'v', 'i'));
  return b;
}

bool valid_layout(const AviLayout& l, uint32_t head) {
  if (l.size_limit > AVI_SIZE_LIMIT_MAX) return false;
  // Here head is the size build_head reaches before any JUNK, and it is always even because every
  // format is padded.
  if (l.movi_offset == 0 || l.movi_offset == head) return true;
  // A JUNK chunk needs 8 bytes of room, and RIFF chunks start at even offsets.
  return l.movi_offset >= head + 8 && (l.movi_offset & 1u) == 0;
}

}  // namespace

extern "C" {

int avi_writer_open(int fd, const AviMainHeader* main_header, const AviStream* streams,
                    int stream_count, const AviLayout* layout, AviWriter** out) {
  // out is cleared first, so every later failure leaves *out null.
  if (out == nullptr) return AVI_E_ARG;
  *out = nullptr;
  if (fd < 0 || main_header == nullptr || streams == nullptr || stream_count < 1 ||
      stream_count > AVI_MAX_STREAMS)
    return AVI_E_ARG;
  AviWriter* w = new (std::nothrow) AviWriter;
  if (w == nullptr) return AVI_E_NOMEM;
  try {
    w->fd = fd;
    w->main = *main_header;
    if (layout != nullptr) w->layout = *layout;
    // A limit of 0 selects the 1 GiB default.
    w->limit = w->layout.size_limit == 0 ? AVI_SIZE_LIMIT_DEFAULT : w->layout.size_limit;
    uint32_t head = kHeadBeforeStreams;
    for (int i = 0; i < stream_count; ++i) {
      const AviStream& s = streams[i];
      if (s.format_size > AVI_FORMAT_MAX || (s.format_size > 0 && s.format == nullptr)) {
        delete w;
        return AVI_E_ARG;
      }
      StreamState st;
      st.desc = s;
      // The body is copied into st.format, so the caller's buffer need not outlive this call.
      st.desc.format = nullptr;
      const uint8_t* f = static_cast<const uint8_t*>(s.format);
      st.format.assign(f, f + s.format_size);
      w->streams.push_back(std::move(st));
      // Mirrors build_head's arithmetic, so valid_layout can judge the offset before anything is
      // built.
      head += 12 + 8 + kStrhSize + 8 + padded(s.format_size);
    }
    if (!valid_layout(w->layout, head)) {
      delete w;
      return AVI_E_ARG;
    }
    std::vector<uint8_t> b = build_head(w);
    // A finished file with no chunks still needs the 8-byte idx1 head, the same count that
    // avi_writer_size uses.
    if (b.size() + 8 > w->limit) {
      delete w;
      return AVI_E_LIMIT;
    }
    if (write_bytes(w, 0, b.data(), b.size()) != AVI_OK) {
      // errno is saved around delete so the caller still sees the write's cause.
      const int e = errno;
      delete w;
      errno = e;
      return AVI_E_IO;
    }
    w->pos = b.size();
  } catch (const std::bad_alloc&) {
    delete w;
    return AVI_E_NOMEM;
  }
  *out = w;
  return AVI_OK;
}

// Equals the final file size. In the clip test pos is 3072 after two chunks, which gives 3072 + 8
// + 2 × 16 = 3112.
uint64_t avi_writer_size(const AviWriter* w) {
  if (w == nullptr) return 0;
  return w->pos + 8 + kIndexEntry * static_cast<uint64_t>(w->index.size());
}

uint32_t avi_writer_chunks(const AviWriter* w, int stream) {
  if (w == nullptr || stream < 0 || static_cast<size_t>(stream) >= w->streams.size()) return 0;
  return w->streams[static_cast<size_t>(stream)].chunks;
}

uint64_t avi_writer_limit(const AviWriter* w) { return w == nullptr ? 0 : w->limit; }

int avi_writer_add(AviWriter* w, int stream, const void* data, uint32_t size,
                   uint32_t index_flags) {
  if (w == nullptr || stream < 0 || static_cast<size_t>(stream) >= w->streams.size() ||
      (size > 0 && data == nullptr))
    return AVI_E_ARG;
  StreamState& s = w->streams[static_cast<size_t>(stream)];
  const uint32_t body = padded(size);
  // Counts the whole cost of this chunk: its head, its padded body and its index entry. The file
  // is left untouched when this is refused.
  if (avi_writer_size(w) + 8 + body + kIndexEntry > w->limit) return AVI_E_LIMIT;
  const uint32_t stored = w->layout.size_counts_pad ? body : size;
  // Measured from the "movi" code at movi_list_at + 8. The first clip chunk, at 2048, gets 4, and
  // the second, at 3058, gets 1014.
  IndexEntry e{s.desc.chunk_id, index_flags, static_cast<uint32_t>(w->pos - (w->movi_list_at + 8)),
               stored};
  try {
    // The entry is pushed before writing, so an allocation failure leaves the file unchanged.
    w->index.push_back(e);
  } catch (const std::bad_alloc&) {
    return AVI_E_NOMEM;
  }
  uint8_t head[8];
  dv::put_u32le(head, s.desc.chunk_id);
  dv::put_u32le(head + 4, stored);
  int rc = write_bytes(w, w->pos, head, 8);
  if (rc == AVI_OK && size > 0) rc = write_bytes(w, w->pos + 8, data, size);
  if (rc == AVI_OK && body != size) {
    const uint8_t zero = 0;
    rc = write_bytes(w, w->pos + 8 + size, &zero, 1);
  }
  // pos and the counters are not advanced, so the next add overwrites whatever part of this chunk
  // was written. The entry is dropped again so the index matches.
  if (rc != AVI_OK) {
    const int err = errno;
    w->index.pop_back();
    errno = err;
    return rc;
  }
  w->pos += 8 + body;
  s.chunks++;
  s.bytes += size;
  return AVI_OK;
}

int avi_writer_finish(AviWriter* w) {
  if (w == nullptr) return AVI_E_ARG;
  int rc = AVI_OK;
  try {
    std::vector<uint8_t> b;
    b.reserve(8 + kIndexEntry * w->index.size());
    put_fourcc(&b, AVI_FOURCC('i', 'd', 'x', '1'));
    // Each entry adds 16 bytes, so two chunks give 32.
    put_u32(&b, static_cast<uint32_t>(kIndexEntry * w->index.size()));
    for (const IndexEntry& e : w->index) {
      put_fourcc(&b, e.id);
      put_u32(&b, e.flags);
      put_u32(&b, e.offset);
      put_u32(&b, e.size);
    }
    // The final file size, used for the RIFF word.
    const uint64_t end = w->pos + b.size();
    rc = write_bytes(w, w->pos, b.data(), b.size());
    uint8_t word[4];
    if (rc == AVI_OK) {
      // Counts from the "movi" code to the end of the last chunk: 3072 - 2044 = 1028 in the clip
      // test.
      dv::put_u32le(word, static_cast<uint32_t>(w->pos - (w->movi_list_at + 8)));
      rc = write_bytes(w, w->movi_list_at + 4, word, 4);
    }
    if (rc == AVI_OK) {
      std::vector<uint8_t> m;
      // The whole avih body is rewritten at 12 + 12 + 8. streams[0] always exists, because open
      // requires at least one stream.
      put_main(&m, *w, w->streams[0].chunks);
      rc = write_bytes(w, 12 + 12 + 8, m.data(), m.size());
    }
    // Streams without count_length keep the length written at open. After the first failure, the
    // rest are skipped.
    for (const StreamState& s : w->streams) {
      if (rc != AVI_OK || !s.desc.count_length) continue;
      dv::put_u32le(word, stream_length(s));
      rc = write_bytes(w, s.strh_at + 32, word, 4);  // dwLength
    }
    if (rc == AVI_OK) {
      dv::put_u32le(word, static_cast<uint32_t>(end - 8));
      rc = write_bytes(w, 4, word, 4);
    }
  } catch (const std::bad_alloc&) {
    rc = AVI_E_NOMEM;
  }
  // w is freed on every path, with errno kept for the caller.
  const int err = errno;
  delete w;
  errno = err;
  return rc;
}

// The file keeps whatever was written, with its sizes still 0.
void avi_writer_discard(AviWriter* w) { delete w; }

const char* avi_result_text(int result) {
  switch (result) {
    case AVI_OK:
      return "ok";
    case AVI_E_IO:
      return "write failed";
    case AVI_E_LIMIT:
      return "the file would pass the AVI size limit";
    case AVI_E_NOMEM:
      return "out of memory for the index";
    case AVI_E_ARG:
      return "bad argument";
    default:
      return "unknown result";
  }
}

// Fills only the fields below; the remaining 16 bytes stay 0 from memset. Planes is always 1.
size_t avi_bitmap_format(uint32_t width, uint32_t height, uint16_t bit_count, uint32_t compression,
                         uint32_t image_size, uint8_t out[AVI_BITMAP_FORMAT_SIZE]) {
  std::memset(out, 0, AVI_BITMAP_FORMAT_SIZE);
  dv::put_u32le(out, AVI_BITMAP_FORMAT_SIZE);
  dv::put_u32le(out + 4, width);
  dv::put_u32le(out + 8, height);
  dv::put_u16le(out + 12, 1);
  dv::put_u16le(out + 14, bit_count);
  dv::put_u32le(out + 16, compression);
  dv::put_u32le(out + 20, image_size);
  return AVI_BITMAP_FORMAT_SIZE;
}

}  // extern "C"
