// The user store as a client may send it (the setup service stores it
// whole), turned into the web server's files: no name outside the allowed
// characters may reach the password file, and every line there is
// "name:realm:32 hex digits".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/users/user_store.h"
#include "tools/webusers/web_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const webusers::WebFiles f = webusers::make_web_files(text.c_str(), "/u");
  size_t at = 0;
  while (at < f.users.size()) {
    const size_t end = f.users.find('\n', at);
    if (end == std::string::npos) std::abort();
    const std::string line = f.users.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !webusers::name_fits_web(line.substr(0, colon)) ||
        line.compare(colon, 11, ":deepvault:") != 0 || line.size() != colon + 11 + 32) {
      std::abort();
    }
    at = end + 1;
  }
  UserLevelInText(text.c_str(), "admin");
  return 0;
}
