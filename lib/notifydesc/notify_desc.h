/* Alarm descriptors (".dsc"): what clipsaver tells postwarden about one
 * alarm, an INI text with the one section [ acht_dsc ]:
 *
 *   [ acht_dsc ]
 *   ch=<text stream that carried the event>
 *   time=<event time, seconds>
 *   msg='<event text>'
 *   vids_cnt=<clips that follow>
 *   vids_<k>_ch=<camera stream 0..15>
 *   vids_<k>_name='<full path of clip k>.avi'
 *
 * Writing. A descriptor is written under a hidden staging name in the clip
 * folder (".a<ch>_XXXXXX.new", created exclusively, so no other writer
 * shares it), synced, and only then linked to its public name
 * "a<ch>_XXXXXX.dsc" (never replacing an existing descriptor). postwarden
 * picks up every name containing ".dsc", so it never sees a half-written
 * descriptor. Texts are written with CR and LF replaced by blanks: an event
 * text cannot end its line and add keys (another clip name that postwarden
 * would delete).
 *
 * Paths inside a descriptor (the clip names) are logical system paths
 * ("/mnt/disc/tmp/ch0_Ab3xYz.avi"): resolve them (dv::sys_path) before
 * opening; the functions below take resolved paths.
 *
 * Reading. Every value is bounded: the text to NOTIFY_DESC_MSG_MAX bytes,
 * names to NOTIFY_DESC_NAME_MAX bytes, the clip count to the number of
 * streams the reader allows (never more than NOTIFY_DESC_MAX_CLIPS), and
 * files larger than NOTIFY_DESC_FILE_MAX are refused. A clip name is only
 * to be opened or removed when notify_desc_clip_name_ok says it is a file of
 * the clip folder.
 *
 * C linkage; nothing here throws. */
#ifndef DV_LIB_NOTIFYDESC_NOTIFY_DESC_H_
#define DV_LIB_NOTIFYDESC_NOTIFY_DESC_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOTIFY_DESC_SECTION "acht_dsc"
#define NOTIFY_DESC_SUFFIX ".dsc"
#define NOTIFY_DESC_CLIP_SUFFIX ".avi"

/* Clip streams: cameras 0..15. */
#define NOTIFY_DESC_MAX_CLIPS 16
/* Longest event text (without the NUL). */
#define NOTIFY_DESC_MSG_MAX 255
/* Longest clip path (without the NUL): the clip folder (at most 254 bytes)
 * and a generated file name. */
#define NOTIFY_DESC_NAME_MAX 511
/* Largest descriptor file read. */
#define NOTIFY_DESC_FILE_MAX 65536

/* Results. */
#define NOTIFY_DESC_OK 0
#define NOTIFY_DESC_E_IO (-1)     /* a file operation failed; errno tells why */
#define NOTIFY_DESC_E_FORMAT (-2) /* no [ acht_dsc ] section, or too large */
#define NOTIFY_DESC_E_ARG (-3)    /* a bad argument */

typedef struct NotifyDescClip {
  int32_t ch;                          /* camera stream; -1 when missing */
  char name[NOTIFY_DESC_NAME_MAX + 1]; /* full path; empty when missing */
} NotifyDescClip;

typedef struct NotifyDesc {
  int32_t ch;                        /* event text stream; -1 when missing */
  uint32_t time;                     /* event time (seconds since 1970, unsigned) */
  char msg[NOTIFY_DESC_MSG_MAX + 1]; /* event text */
  int32_t vids_cnt;                  /* clips listed, 0..NOTIFY_DESC_MAX_CLIPS */
  NotifyDescClip vids[NOTIFY_DESC_MAX_CLIPS];
} NotifyDesc;

/* Six letters or digits into out (and a NUL), different at every call of
 * every process: the unique part of descriptor and clip names. */
void notify_desc_unique_suffix(char out[7]);

/* Copies src into dst (dst_size bytes, NUL-terminated, cut to fit) with
 * every CR and LF replaced by a blank. Returns the length written. */
size_t notify_desc_clean_text(char* dst, size_t dst_size, const char* src);

/* The descriptor's text exactly as it is written (CR and LF of msg and of
 * the names replaced, msg cut to NOTIFY_DESC_MSG_MAX bytes, at most
 * NOTIFY_DESC_MAX_CLIPS clips). Returns the text's length; writes at most
 * out_size - 1 bytes and a NUL (out may be null with out_size 0 to measure). */
size_t notify_desc_format(const NotifyDesc* d, char* out, size_t out_size);

/* Writes d into folder dir (a resolved path; a final '/' is optional) as
 * described above. path_out (path_size bytes) receives the descriptor's
 * full path. NOTIFY_DESC_OK, or NOTIFY_DESC_E_IO with errno (nothing is
 * left behind), or NOTIFY_DESC_E_ARG. */
int notify_desc_write(const char* dir, const NotifyDesc* d, char* path_out, size_t path_size);

/* Parses a descriptor's text (size bytes, NULs allowed). Clips are capped
 * at max_clips (itself capped at NOTIFY_DESC_MAX_CLIPS); missing keys keep
 * the "missing" values of NotifyDesc. NOTIFY_DESC_OK or
 * NOTIFY_DESC_E_FORMAT (no section, or more than NOTIFY_DESC_FILE_MAX
 * bytes); *out is filled in either case. */
int notify_desc_parse(const char* text, size_t size, int max_clips, NotifyDesc* out);

/* Reads and parses the file at path (a resolved path). NOTIFY_DESC_E_IO
 * with errno when it cannot be read; else as notify_desc_parse. */
int notify_desc_read(const char* path, int max_clips, NotifyDesc* out);

/* The clip folder both programs use for the configured video_stream_dir
 * (a logical path): the configured text with a '/' at its end, or
 * NOTIFY_DESC_DEFAULT_DIR when it is empty, not absolute or does not fit
 * (out_size bytes). Returns non-zero when the configured text was used. */
#define NOTIFY_DESC_DEFAULT_DIR "/mnt/disc/tmp/"
int notify_desc_clip_folder(const char* configured, char* out, size_t out_size);

/* Non-zero when name is a clip file directly inside folder dir: the same
 * folder text (a '/' at its end optional), then a file name without '/'
 * that ends in ".avi" and is more than that, so a descriptor cannot point
 * its clips anywhere else. */
int notify_desc_clip_name_ok(const char* dir, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* DV_LIB_NOTIFYDESC_NOTIFY_DESC_H_ */
