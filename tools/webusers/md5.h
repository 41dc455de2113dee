// MD5 (RFC 1321) of a byte string as 32 lower-case hex digits: the password
// hash that the web server's htdigest files hold. Only for that: MD5 is no
// protection of its own, HTTP Digest simply defines its hashes with it.
#pragma once

#include <string>
#include <string_view>

namespace webusers {

std::string md5_hex(std::string_view data);

}  // namespace webusers
