#include "server/live/live_service.h"

namespace dv::live {

int live_service(int client_fd, const LiveParams& p) {
  (void)client_fd;
  (void)p;
  return -1;
}

}  // namespace dv::live
