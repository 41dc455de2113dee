#include "tools/dvclient/live_client.h"

int dvclient_live(int fd, const DvclientLiveOptions& o) {
  (void)fd;
  (void)o;
  return 1;
}
