// The digest an only-index client receives: every video stream announced at
// one frame per second with divider 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dv::live {

// A video stream's parameter string with every "-fdiv..." and "-base_fps..."
// piece removed and " -base_fps=1 -fdiv=3" appended.
std::string only_index_params(const std::string& params);

// Rewrites the digest of size bytes into *out, which gets exactly the bytes
// the records need, for any number of streams. False (and *out cleared) for
// anything that is not a whole digest: a trailer offset beyond the size, a
// record or string running past the trailer, or a result too long for the
// 16-bit trailer offset.
bool rewrite_digest_only_index(const uint8_t* digest, size_t size, std::vector<uint8_t>* out);

}  // namespace dv::live
