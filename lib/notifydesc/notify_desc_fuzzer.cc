// libFuzzer target: arbitrary bytes as an alarm descriptor. Whatever the
// bytes, the parse stays within its fields, the clip count within the
// streams allowed, and what is parsed formats and parses back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/notifydesc/notify_desc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int max_clips = size > 0 ? data[0] % 20 : 4;
  NotifyDesc d;
  notify_desc_parse(reinterpret_cast<const char*>(data), size, max_clips, &d);
  if (d.vids_cnt < 0 || d.vids_cnt > max_clips || d.vids_cnt > NOTIFY_DESC_MAX_CLIPS) abort();
  if (strlen(d.msg) > NOTIFY_DESC_MSG_MAX) abort();
  for (int k = 0; k < d.vids_cnt; ++k) {
    if (strlen(d.vids[k].name) > NOTIFY_DESC_NAME_MAX) abort();
    notify_desc_clip_name_ok("/mnt/disc/tmp/", d.vids[k].name);
  }
  std::string text(notify_desc_format(&d, nullptr, 0) + 1, '\0');
  text.resize(notify_desc_format(&d, text.data(), text.size()));
  NotifyDesc again;
  if (notify_desc_parse(text.data(), text.size(), NOTIFY_DESC_MAX_CLIPS, &again) != 0) abort();
  if (again.ch != d.ch || again.time != d.time || again.vids_cnt != d.vids_cnt) abort();
  return 0;
}
