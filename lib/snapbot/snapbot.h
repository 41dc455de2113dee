// libsnapbot: how a program asks the snapshot daemon snapbot for a JPEG
// picture of a camera. The request goes onto snapbot's message queue; the
// answer is a signal (SIGUSR1: the picture is at the cached-image path,
// SIGUSR2: the reason is in the requester's error report file).
//
// Users: snapget (command line and CGI), later the jpeg.stream role of
// video.qvs and postwarden. A typical caller:
//
//   int r = ask_robot_for_jpeg(cam, 352, 288, 75, &stop_flag);
//   if (r == 0) { int fd = snapbot_open_cached_image(cam, 352, 288); ... }
//   else { char* text = get_error_string(r); ... free(text); }
//
// ask_robot_for_jpeg is synchronous and uses process-wide state (the two
// answer signals, SIGALRM while sending): one request at a time per process,
// no threads. It puts back the caller's handlers, signal mask and pending
// alarm before it returns.
//
// Paths: the texts returned name the files to open. With DEEPVAULT_ROOT set
// they lie under that root ("<root>/tmp/..."); unset they are exactly
// "/tmp/%d_%dx%d.jpg" and "/tmp/snapbot_error_report_to_<pid>".
//
// The exported names have C linkage and this header compiles as C99.
#pragma once

#include <signal.h>
#include <stdint.h>

// The request queue (0x9FAF), created by snapbot.
#define SNAPBOT_QUEUE_KEY 40879
// Bytes of a request after its type word.
#define SNAPBOT_REQUEST_BODY 12
// Sizes of the texts the library allocates (room for the unprefixed text).
#define SNAPBOT_CACHE_PATH_SIZE 25
#define SNAPBOT_REPORT_PATH_SIZE 50
#define SNAPBOT_ERROR_TEXT_SIZE 50
// Seconds the client waits for an answer after building its request, and
// seconds the send may block on a full queue.
#define SNAPBOT_CLIENT_WAIT 60
#define SNAPBOT_SEND_TIMEOUT 5
// A request whose time is this many seconds or more away from snapbot's
// clock is answered TOO_LONG_IN_QUEUE.
#define SNAPBOT_MAX_QUEUE_AGE 21
// Limits snapbot accepts.
#define SNAPBOT_MIN_WIDTH 20
#define SNAPBOT_MAX_WIDTH 352
#define SNAPBOT_MIN_HEIGHT 20
#define SNAPBOT_MAX_HEIGHT 288
#define SNAPBOT_CAMERAS 4

// Answer codes (the report file holds "%d: %s" with the code and its name).
enum SnapbotError {
  SNAPBOT_NO_ERROR = 0,
  SNAPBOT_GENERAL_ERROR = -1,         // malformed request
  SNAPBOT_TOO_LONG_IN_QUEUE = -2,     // request time 21 s or more from now
  SNAPBOT_MAXIMUM_IMAGES_SAVED = -3,  // all cache slots in use
  SNAPBOT_DRIVER_ERROR = -4,          // no picture from the driver
  SNAPBOT_NO_SIGNAL = -5,             // camera has no signal
  SNAPBOT_CAMERA_IS_OFF = -6,         // camera is not captured
  SNAPBOT_CANT_CREATE_JPEG = -7,      // coding or writing failed
  SNAPBOT_DENIED_BY_SHEDULE = -8      // current hour not allowed by the schedule
};

#ifdef __cplusplus
extern "C" {
#endif

// A request as it lies on the queue: the type word (bits 0-1 camera, 2-13
// width, 14-25 height), then quality, the requester's process id and the
// request time (seconds since 1970, read as unsigned).
typedef struct SnapRequest {
  long mtype;
  int32_t quality;
  int32_t pid;
  uint32_t time;
} SnapRequest;

// Asks snapbot for a picture of camera at width x height and waits for the
// answer (at most SNAPBOT_CLIENT_WAIT seconds, less when *stop is raised).
// stop must not be null. Returns 0 (the picture is at the cached-image
// path) or a negative code: -1 for the client's own failures (no snapbot
// queue, the send failed, no answer), else snapbot's answer.
int ask_robot_for_jpeg(int camera, int width, int height, int quality, volatile sig_atomic_t* stop);

// The picture file of camera / width / height, newly allocated (the caller
// frees it), or null.
char* generate_path_to_cached_image(int camera, int width, int height);

// The error report file of process pid, newly allocated, or null.
char* generate_path_to_error_report(int pid);

// Puts camera (2 bits), width and height (12 bits each) into the type word.
void encode_mtype(SnapRequest* msg, int camera, int width, int height);

// The inverse of encode_mtype.
void decode_mtype(const SnapRequest* msg, int* camera, int* width, int* height);

// "%d: %s" with the code and its name ("-1: GENERAL_ERROR"), or "%d" for an
// unknown code; newly allocated, or null when out of memory.
char* get_error_string(int code);

// The answer handlers: SIGUSR1 sets the answer state to 0 (ok), SIGUSR2 to
// -1 (error).
void siganswerok(int sig);
void siganswererror(int sig);

// Opens the picture file of camera / width / height for reading, never
// through a symbolic link. Returns the descriptor, or -1 with errno.
int snapbot_open_cached_image(int camera, int width, int height);

#ifdef __cplusplus
}  // extern "C"
#endif
