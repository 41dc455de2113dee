// The files snapbot leaves in the shared temporary folder for its clients:
// pictures and error reports. Each is written under a fresh name of its own
// (created exclusively, so never through a link someone else put there) and
// renamed over its final name, so a reader opens either the whole old file
// or the whole new one.
#pragma once

#include <cstddef>
#include <string>

namespace snapbot {

enum PutResult {
  kPutOk = 0,
  kPutCannotCreate = -1,  // the staged file could not be created
  kPutCannotWrite = -2,   // writing or renaming failed
};

// Writes n bytes as final_path (a resolved path). Returns a PutResult; errno
// tells why. Nothing is left under a temporary name.
int put_file(const std::string& final_path, const void* data, size_t n);

// Removes the picture files of snapbot's naming ("<camera>_<w>x<h>.jpg") in
// folder; other files stay. Returns how many were removed.
int remove_picture_files(const std::string& folder);

// True for a name of snapbot's pictures.
bool is_picture_name(const char* name);

}  // namespace snapbot
