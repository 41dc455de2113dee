// The URL paths under which rtspd offers the cameras: "/camera0".."/camera3"
// for cameras 0..3, numbered as everywhere else (web page, MQTT topics,
// dvexport -c, snapget, logs), and the camera's configured name as an alias,
// so that "rtsp://recorder/Front%20door" works as well as
// "rtsp://recorder/camera0".
//
// Earlier builds numbered the paths 1..4. Of those old paths only
// "/camera4" names no camera now; it stays as an alias of camera 3, so old
// links to the fourth camera keep working. "/camera1".."/camera3" name
// cameras 1..3 now, one lower than an old link meant.
//
// A request path is outside input: it is decoded strictly (a broken escape,
// an escaped NUL or an escaped "/" names no camera) and matched only at a
// path-segment boundary, so "/camera10" is not camera 1 while
// "/camera1/stream=0" (a player's per-track control path) is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dv::rtsp {

constexpr int kCameraCount = 4;

// Percent-encodes every byte of name except the unreserved ones of RFC 3986
// (letters, digits, "-", ".", "_", "~").
std::string path_escape(std::string_view name);

// Decodes %XX escapes into *out. False for a "%" without two hex digits, a
// decoded NUL or control byte, or a decoded "/" (which would change which
// segment the text belongs to).
bool path_unescape(std::string_view in, std::string* out);

// "/camera<camera>".
std::string camera_number_path(int camera);

// The old path of the fourth camera, kept as an alias of camera 3.
constexpr const char* kOldFourthCameraPath = "/camera4";

// The alias path of a configured name ("/" + escaped name), or "" when the
// name cannot serve as one: empty, only blanks, holding "/" or control
// bytes, or spelling a number path ("camera0".."camera4", any case).
std::string camera_alias_path(std::string_view name);

struct CameraEntry {
  int camera;        // 0..3
  std::string name;  // configured name, as the digest gives it
};

// The paths to mount for every camera: number paths first, then "/camera4"
// for camera 3, then the aliases that belong to one camera only (two
// cameras of the same name get none).
struct MountPath {
  int camera;
  std::string path;  // escaped, as a client writes it in the URL
};
std::vector<MountPath> mount_paths(const std::vector<CameraEntry>& cameras);

// The camera a request path names (escaped or already decoded), or -1.
// Trailing "/..." after a mount path (track control paths) is allowed.
int camera_of_path(std::string_view abspath, const std::vector<MountPath>& mounts);

}  // namespace dv::rtsp
