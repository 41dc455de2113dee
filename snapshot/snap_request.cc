#include "snapshot/snap_request.h"

#include <algorithm>

#include "lib/platform/time_word.h"

namespace snapbot {

Ask ask_from_request(const SnapRequest& m) {
  Ask a{};
  a.mtype = m.mtype;
  decode_mtype(&m, &a.camera, &a.width, &a.height);
  a.quality = m.quality;
  a.pid = m.pid;
  a.time_word = m.time;
  return a;
}

Age request_age(int64_t now, uint32_t time_word) {
  // Past the last second a word holds, a client's word stands at that second
  // (dv::time_to_word): measured from there, a request would always look
  // stale and no snapshot would ever be taken again.
  const int64_t age = std::min(now, dv::kLastWordTime) - dv::time_from_word(time_word);
  if (age >= SNAPBOT_CLIENT_WAIT - 1) return Age::kClientGaveUp;
  if (age >= SNAPBOT_MAX_QUEUE_AGE || -age >= SNAPBOT_MAX_QUEUE_AGE) return Age::kTooLong;
  return Age::kFresh;
}

bool fields_valid(const Ask& a) {
  return a.camera >= 0 && a.camera < SNAPBOT_CAMERAS && a.width >= SNAPBOT_MIN_WIDTH &&
         a.width <= SNAPBOT_MAX_WIDTH && a.height >= SNAPBOT_MIN_HEIGHT &&
         a.height <= SNAPBOT_MAX_HEIGHT && a.quality >= 1 && a.quality <= 100;
}

}  // namespace snapbot
