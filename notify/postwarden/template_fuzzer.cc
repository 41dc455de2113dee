// Template expansion and the encoded header over any bytes: the first line
// of the input is the template, the rest the value of every word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "notify/postwarden/mail_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t lf = in.find('\n');
  std::string_view tmpl = in.substr(0, lf);
  std::string value(lf == std::string_view::npos ? std::string_view{} : in.substr(lf + 1));
  pw::TemplateWords w{value, value, value, value, value, value, value, value, value, value};
  std::string body = pw::load_body_template(tmpl);
  std::string out = pw::expand_template(body, w);
  std::string enc = pw::encoded_header(out, "utf-8");
  if (enc.size() < 3 || enc.front() != '"' || enc.back() != '\n') __builtin_trap();
  std::string b;
  pw::base64_append(&b, reinterpret_cast<const uint8_t*>(out.data()), out.size());
  return 0;
}
