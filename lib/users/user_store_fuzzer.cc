// The user file as a client may send it (the setup service stores it whole):
// the input is "user\0password\0text"; every split of the bytes is checked,
// also a text without its closing NUL.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/users/user_lines.h"
#include "lib/users/user_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\0');
  const size_t b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
  std::string user, password, text = in;
  if (b != std::string::npos) {
    user = in.substr(0, a);
    password = in.substr(a + 1, b - a - 1);
    text = in.substr(b + 1);
  }
  int level = 0;
  CheckAccessLevelInText(text.c_str(), user.c_str(), password.c_str(), &level);
  CheckAccessLevelInText(text.c_str(), nullptr, nullptr, &level);
  char caption[USER_CAPTION_MAX + 1];
  char value[USER_VALUE_MAX + 1];
  for (int pos = 0; pos >= 0;) {
    pos = SplitStringToCaptionAndParameter(text.c_str(), ':', pos, caption, value);
    StrTrimQuotes(caption);
    StrTrimQuotes(value);
  }
  return 0;
}
