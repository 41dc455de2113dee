/*
 * Copies a hub digest while rewriting each video record's third string, then sets the new trailer
 * offset and appends the trailer unchanged. The header starts with the magic (bytes 0..3), the
 * trailer offset (4..5) and the trailer length (6..7), little-endian. One NUL-terminated string
 * follows the header, then records of a number byte, a type byte and three strings.
 */
#include "server/live/live_digest.h"

#include <cstring>

#include "lib/hubclient/hub_protocol.h"
#include "lib/platform/le.h"

namespace dv::live {
namespace {

// The NUL-terminated string at pos that ends before limit; false otherwise.
bool take_string(const uint8_t* d, size_t limit, size_t* pos, std::string* s) {
  if (*pos >= limit) return false;
  // Searching only up to limit keeps a string from ending on a NUL inside the trailer.
  const void* nul = std::memchr(d + *pos, 0, limit - *pos);
  if (nul == nullptr) return false;
  size_t n = static_cast<const uint8_t*>(nul) - (d + *pos);
  s->assign(reinterpret_cast<const char*>(d + *pos), n);
  *pos += n + 1;
  return true;
}

void put_string(std::vector<uint8_t>* out, const std::string& s) {
  out->insert(out->end(), s.begin(), s.end());
  out->push_back(0);
}

}  // namespace

std::string only_index_params(const std::string& params) {
  std::string kept;
  size_t start = 0;
  while (start < params.size()) {
    // Searching from start + 1 keeps the '-' that opens a piece from ending it. For example,
    // "-w=352 -fdiv=2" splits into "-w=352 " (kept) and "-fdiv=2" (dropped), giving "-w=352
    // -base_fps=1 -fdiv=3".
    size_t next = params.find('-', start + 1);
    if (next == std::string::npos) next = params.size();
    std::string piece = params.substr(start, next - start);
    if (piece.rfind("-fdiv", 0) != 0 && piece.rfind("-base_fps", 0) != 0) kept += piece;
    start = next;
  }
  return kept + " -base_fps=1 -fdiv=3";
}

bool rewrite_digest_only_index(const uint8_t* d, size_t size, std::vector<uint8_t>* out) {
  out->clear();
  if (d == nullptr || size < HUB_DIGEST_HEADER || get_u32le(d) != HUB_DIGEST_MAGIC) return false;
  size_t trailer = get_u16le(d + 4);
  size_t trailer_len = get_u16le(d + 6);
  // trailer <= size is checked first, so size - trailer cannot wrap.
  if (trailer < HUB_DIGEST_HEADER || trailer > size || trailer_len > size - trailer) return false;

  out->assign(d, d + HUB_DIGEST_HEADER);
  size_t pos = HUB_DIGEST_HEADER;
  std::string text;
  if (!take_string(d, trailer, &pos, &text)) return false;
  put_string(out, text);
  while (pos < trailer) {
    if (trailer - pos < 2) return (out->clear(), false);
    uint8_t number = d[pos], type = d[pos + 1];
    pos += 2;
    out->push_back(number);
    out->push_back(type);
    for (int field = 0; field < 3; ++field) {
      if (!take_string(d, trailer, &pos, &text)) return (out->clear(), false);
      if (field == 2 && type == T_VIDEO) text = only_index_params(text);
      put_string(out, text);
    }
  }
  if (out->size() > 0xFFFF || out->size() + trailer_len > HUB_DIGEST_MAX) {
    out->clear();
    return false;
  }
  // The copied header still holds the old offset. The records now end at out->size(), which the
  // check above keeps within 16 bits.
  put_u16le(out->data() + 4, static_cast<uint16_t>(out->size()));
  out->insert(out->end(), d + trailer, d + trailer + trailer_len);
  return true;
}

}  // namespace dv::live
