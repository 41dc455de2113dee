/*
 * Updates *past from now and logs only on a step from not past to past, so each passing logs once.
 */
#include "lib/platform/time_word.h"

#include "lib/platform/log.h"

namespace dv {

bool note_past_last_word(int64_t now, bool* past, const char* then) {
  const bool was = *past;
  *past = now > kLastWordTime;
  if (*past && !was) log_msg("%s, %s\n", kPastLastWordText, then);
  return *past;
}

}  // namespace dv
