// Request paths as a client sends them: decoding and matching must stay in
// bounds and agree with the mount table whatever the bytes are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtspd/camera_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<dv::rtsp::MountPath> mounts =
      dv::rtsp::mount_paths({{0, "Front door"}, {1, "Caf\xc3\xa9"}, {2, "a%b"}, {3, "camera1"}});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  // A plain "/" passes decoding but has no escaped form that decodes.
  if (dv::rtsp::path_unescape(in, &out) && out.find('/') == std::string::npos) {
    std::string again;
    if (!dv::rtsp::path_unescape(dv::rtsp::path_escape(out), &again) || again != out)
      __builtin_trap();
  }
  int camera = dv::rtsp::camera_of_path(in, mounts);
  if (camera < -1 || camera >= dv::rtsp::kCameraCount) __builtin_trap();
  return 0;
}
