// The two jobs of dvexport: listing an archive folder, and exporting a time
// range of one camera (with the recorded line input) to an AVI file.
#pragma once

#include <cstdint>
#include <string>

namespace dvexport {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // nothing written (bad input, no recording, I/O)
inline constexpr int kExitUsage = 2;
// The file was written but does not hold the whole range: damaged groups
// or sets were left out, the camera's coding changed, or the size limit
// was reached.
inline constexpr int kExitPartial = 3;

struct ExportRequest {
  std::string folder;  // ends in "/"
  int camera = -1;
  bool has_from = false, has_to = false;
  int64_t from = 0, to = 0;
  bool audio = true;
  std::string output;
  uint64_t size_limit = 0;  // bytes; 0 = the AVI default (1 GiB)
  bool progress = false;
};

int list_folder(const std::string& folder);
int export_range(const ExportRequest& req);

}  // namespace dvexport
