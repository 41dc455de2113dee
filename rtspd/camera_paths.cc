/*
 * Turns camera numbers and configured names into escaped URL mount paths, and maps a client's
 * request path back to a camera number. mount_paths gives the number path of each camera, then
 * "/camera4" for camera 3, then aliases from camera_alias_path that only one camera holds.
 * camera_of_path decodes the request and each mount the same strict way, then compares them at
 * segment boundaries.
 */
#include "rtspd/camera_paths.h"

#include <cstdio>

namespace dv::rtsp {
namespace {

// The bytes path_escape leaves as they are, in both cases of letters.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// -1 marks a byte that is no hex digit, so path_unescape can refuse the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only ASCII letters are folded, so "CAMERA0" equals "camera0" and other bytes must match exactly.
bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when path is mount itself or mount followed by "/...".
bool under_mount(std::string_view path, std::string_view mount) {
  // "/camera10" against "/camera1" passes the prefix test here but fails the next line, since '0'
  // follows and not '/'.
  if (path.size() < mount.size() || path.substr(0, mount.size()) != mount) return false;
  return path.size() == mount.size() || path[mount.size()] == '/';
}

}  // namespace

std::string path_escape(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() * 3);
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low: a space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool path_unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%') {
      // Needs both hex digits inside the input, so a trailing "%" or "%4" fails.
      if (i + 2 >= in.size()) return false;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<unsigned char>(hi * 16 + lo);
      // A decoded '/' is refused because the text would fall into another segment.
      if (c == '/') return false;
      i += 2;
    }
    // Applies to literal bytes as well as decoded ones, so a raw tab also fails.
    if (c < 0x20 || c == 0x7F) return false;
    out->push_back(static_cast<char>(c));
  }
  return true;
}

std::string camera_number_path(int camera) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/camera%d", camera);
  return buf;
}

std::string camera_alias_path(std::string_view name) {
  bool blank = true;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    // An alias is one path segment of printable bytes; a name failing this gets no alias rather
    // than an escaped one.
    if (c == '/' || c < 0x20 || c == 0x7F) return "";
    if (c != ' ' && c != '\t') blank = false;
  }
  if (blank) return "";
  for (int n = 0; n < kCameraCount; ++n) {
    // Compares without the leading '/', so a camera named "Camera2" cannot take camera 2's path.
    if (lower_equal(name, std::string_view(camera_number_path(n)).substr(1))) return "";
  }
  if (lower_equal(name, std::string_view(kOldFourthCameraPath).substr(1))) return "";
  return "/" + path_escape(name);
}

std::vector<MountPath> mount_paths(const std::vector<CameraEntry>& cameras) {
  std::vector<MountPath> out;
  for (const CameraEntry& c : cameras) out.push_back({c.camera, camera_number_path(c.camera)});
  for (const CameraEntry& c : cameras) {
    if (c.camera == kCameraCount - 1) out.push_back({c.camera, kOldFourthCameraPath});
  }
  for (const CameraEntry& c : cameras) {
    std::string alias = camera_alias_path(c.name);
    if (alias.empty()) continue;
    int holders = 0;
    // Each name's alias is built again and compared, so two cameras named "Gate" both lose
    // "/Gate".
    for (const CameraEntry& d : cameras) holders += camera_alias_path(d.name) == alias ? 1 : 0;
    if (holders == 1) out.push_back({c.camera, alias});
  }
  return out;
}

int camera_of_path(std::string_view abspath, const std::vector<MountPath>& mounts) {
  // Each segment is decoded on its own, so an escaped "/" cannot join two.
  std::string decoded;
  std::string segment_text;
  size_t start = 0;
  // The <= keeps a final empty segment, so a trailing '/' stays in the decoded path.
  while (start <= abspath.size()) {
    size_t slash = abspath.find('/', start);
    std::string_view seg = abspath.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!path_unescape(seg, &segment_text)) return -1;
    decoded += segment_text;
    if (slash == std::string_view::npos) break;
    decoded.push_back('/');
    start = slash + 1;
  }
  int best = -1;
  size_t best_len = 0;
  for (const MountPath& m : mounts) {
    std::string mount_decoded;
    // Mount paths are escaped by path_escape: always decodable.
    if (!path_unescape(std::string_view(m.path).substr(1), &mount_decoded)) continue;
    mount_decoded.insert(0, "/");
    // The longest matching mount wins; decoded forms are compared so "/Front%20door" and "/Front
    // door" both match.
    if (under_mount(decoded, mount_decoded) && mount_decoded.size() > best_len) {
      best = m.camera;
      best_len = mount_decoded.size();
    }
  }
  return best;
}

}  // namespace dv::rtsp
