/*
 * Builds the LENGTH-prefixed answer frame and sends the login answer, a frame with no data.
 */
#include "server/answer_frame.h"

#include "server/socket_io.h"

namespace dv::server {

std::string answer_frame(std::string_view data, std::string_view status) {
  std::string status_line = "ZARN_ANSWER=";
  status_line.append(status);
  status_line.append("\r\n");
  // Empty data and OK give 16: the 14 bytes of ZARN_ANSWER=OK plus CR LF.
  std::string out = "LENGTH=" + std::to_string(data.size() + status_line.size()) + "\r\n";
  out.append(data);
  out.append(status_line);
  return out;
}

long send_login_answer(int fd, bool granted, volatile std::sig_atomic_t* stop) {
  const std::string frame = answer_frame("", granted ? "OK" : "ERROR");
  return send_all(fd, frame.data(), frame.size(), stop);
}

}  // namespace dv::server
