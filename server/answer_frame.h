// The framing of the server's answers: "LENGTH=<n>\r\n", then the data, then
// the status line "ZARN_ANSWER=<status>\r\n"; n counts the data and the status
// line with its CR LF.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

namespace dv::server {

std::string answer_frame(std::string_view data, std::string_view status);

// The answer to a PASS= line: "ZARN_ANSWER=OK" or "ZARN_ANSWER=ERROR", no data.
// Returns as send_all.
long send_login_answer(int fd, bool granted, volatile std::sig_atomic_t* stop);

// The answer to a client the role has no room for, in the login answer's
// framing; the connection is closed after it. The live role sends the same
// words when the hub or statekeeper has no room for another viewer.
inline constexpr char kBusyAnswer[] = "LENGTH=18\r\nZARN_ANSWER=BUSY\r\n";

}  // namespace dv::server
