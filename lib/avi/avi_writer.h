/* Writing RIFF AVI 1.0 files: "RIFF" "AVI ", the header list "hdrl" (main
 * header "avih", one "strl" list per stream with "strh" and "strf"), an
 * optional "JUNK" chunk that puts the movie list at a fixed offset, the
 * movie list "movi" with one chunk per frame or audio block, and the index
 * "idx1". The caller chooses every header value and the chunk names, so the
 * same writer makes the archive export's files and the alarm clips (a fixed
 * layout with the movie list at byte 2036 and "00db" chunks whose size
 * counts the pad byte).
 *
 * What the writer fills in itself: the RIFF and list sizes, the stream
 * count and total frames of "avih" (the chunks of stream 0), the streams'
 * lengths when asked (count_length), and the index (offsets counted from
 * the "movi" four-character code, as AVI 1.0 readers expect).
 *
 * Size limits: every RIFF size is a 32-bit word, so a file can never pass
 * 4 GiB; readers of AVI 1.0 without the OpenDML extension are only sure to
 * take files up to 1 GiB. A chunk that would take the finished file (index
 * included) past the layout's size limit is refused with AVI_E_LIMIT and
 * nothing is written; the file can still be finished whole.
 *
 * The writer writes at explicit offsets of a descriptor the caller owns
 * (created, closed, synced and renamed by the caller); a write failure
 * leaves errno set. Usable from C; nothing here throws. */
#ifndef DV_LIB_AVI_AVI_WRITER_H_
#define DV_LIB_AVI_AVI_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A four-character code as it reads in the file ("00dc", "vids"). */
#define AVI_FOURCC(a, b, c, d)                                                               \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

/* Main header flags. */
#define AVIF_HASINDEX 0x10u
#define AVIF_ISINTERLEAVED 0x100u
#define AVIF_TRUSTCKTYPE 0x800u
/* Index entry flag of a chunk a reader may start decoding at. */
#define AVIIF_KEYFRAME 0x10u

#define AVI_MAX_STREAMS 8
#define AVI_FORMAT_MAX 1024
/* Default size limit: what every AVI 1.0 reader takes. */
#define AVI_SIZE_LIMIT_DEFAULT 0x40000000ull
/* Largest size limit: the RIFF size word (file size - 8) stays 32 bits. */
#define AVI_SIZE_LIMIT_MAX 0xFFFFFFFFull

/* Results. */
#define AVI_OK 0
#define AVI_E_IO (-1)    /* a write failed; errno tells why */
#define AVI_E_LIMIT (-2) /* the chunk would take the file past the size limit */
#define AVI_E_NOMEM (-3) /* no memory for the index */
#define AVI_E_ARG (-4)   /* a bad argument (stream number, layout, format size) */

/* "avih" values the caller chooses. */
typedef struct AviMainHeader {
  uint32_t usec_per_frame;
  uint32_t max_bytes_per_sec;
  uint32_t padding_granularity;
  uint32_t flags;
  uint32_t initial_frames;
  uint32_t suggested_buffer_size;
  uint32_t width;
  uint32_t height;
} AviMainHeader;

/* "strh" values. */
typedef struct AviStreamHeader {
  uint32_t type;    /* AVI_FOURCC('v','i','d','s') or ('a','u','d','s') */
  uint32_t handler; /* codec four-character code, 0 for audio */
  uint32_t flags;
  uint16_t priority;
  uint16_t language;
  uint32_t initial_frames;
  uint32_t scale; /* rate / scale = chunks (or samples) per second */
  uint32_t rate;
  uint32_t start;
  uint32_t length; /* written as given unless the stream counts it */
  uint32_t suggested_buffer_size;
  uint32_t quality;
  uint32_t sample_size; /* 0: one chunk is one frame; else bytes per sample */
  int16_t frame[4];     /* left, top, right, bottom */
} AviStreamHeader;

typedef struct AviStream {
  AviStreamHeader header;
  uint32_t chunk_id; /* "00dc", "01wb", "00db", ... */
  /* Non-zero: the header's length is set when the file is finished: the
   * number of chunks when sample_size is 0, else the bytes over sample_size. */
  int count_length;
  const void* format; /* "strf" body (bitmap or wave format), copied */
  uint32_t format_size;
} AviStream;

typedef struct AviLayout {
  /* 0: the movie list follows the headers. Else the offset of its "LIST"
   * word: a "JUNK" chunk fills the room after the headers (at least 8
   * bytes, or none when the headers end exactly there). */
  uint32_t movi_offset;
  /* Non-zero: the size word of an odd-sized chunk and its index entry count
   * the pad byte (the clip layout); zero: they hold the real size. */
  int size_counts_pad;
  /* Largest finished file; 0 gives AVI_SIZE_LIMIT_DEFAULT. */
  uint64_t size_limit;
} AviLayout;

typedef struct AviWriter AviWriter;

/* Writes the headers from offset 0 of fd and returns the writer in *out.
 * layout may be null (defaults). On failure nothing is left allocated. */
int avi_writer_open(int fd, const AviMainHeader* main_header, const AviStream* streams,
                    int stream_count, const AviLayout* layout, AviWriter** out);

/* Appends one chunk of stream (0-based) and its index entry; size 0 is an
 * empty chunk (a dropped video frame). */
int avi_writer_add(AviWriter* w, int stream, const void* data, uint32_t size, uint32_t index_flags);

/* Bytes the file would have if finished now (headers, chunks, index). */
uint64_t avi_writer_size(const AviWriter* w);
/* Chunks written so far of stream. */
uint32_t avi_writer_chunks(const AviWriter* w, int stream);
/* The size limit in force. */
uint64_t avi_writer_limit(const AviWriter* w);

/* Writes the index and patches the sizes, totals and lengths. Frees w in
 * every case; the descriptor stays open. */
int avi_writer_finish(AviWriter* w);

/* Frees w without finishing the file. Null is ignored. */
void avi_writer_discard(AviWriter* w);

/* A short text for a result code. */
const char* avi_result_text(int result);

/* Format bodies for "strf". */
#define AVI_BITMAP_FORMAT_SIZE 40
/* BITMAPINFOHEADER: size 40, width, height, 1 plane, bit_count,
 * compression, image_size, the rest 0. Returns 40. */
size_t avi_bitmap_format(uint32_t width, uint32_t height, uint16_t bit_count, uint32_t compression,
                         uint32_t image_size, uint8_t out[AVI_BITMAP_FORMAT_SIZE]);

#ifdef __cplusplus
}
#endif

#endif /* DV_LIB_AVI_AVI_WRITER_H_ */
