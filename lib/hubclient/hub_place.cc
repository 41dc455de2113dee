/*
 * Tracks a system consumer's admission at the hub across refused connects. Join and rejoin pass
 * the connect result through settle, which logs the start and end of a refusal episode and sets
 * the next retry time; hub_place_due gates retries, and hub_place_wait sleeps in 50 ms steps until
 * a try is due.
 */
#include "lib/hubclient/hub_place.h"

#include <unistd.h>

#include <cerrno>

#include "lib/platform/log.h"
#include "lib/platform/mono_clock.h"

bool hub_place_due(const HubPlace* p) {
  return !p->refused || dv::mono_ms() >= p->next_try_ms;
}

namespace {

// The outcome of a connect: ends a refusal episode, or starts one.
int settle(HubPlace* p, int rc) {
  if (rc == HUB_OK) {
    if (p->refused) dv::log_msg("Got a place at the hub for %s\n", p->who);
    p->refused = false;
    return HUB_OK;
  }
  if (rc != HUB_REFUSED) return rc;
  if (!p->refused) {
    dv::log_msg("No place at the hub for %s, trying again every %d s\n", p->who,
                HUB_PLACE_RETRY_S);
  }
  p->refused = true;
  p->next_try_ms = dv::mono_ms() + HUB_PLACE_RETRY_S * 1000;
  // Callers see EBUSY for a refusal, whatever errno the connect left.
  errno = EBUSY;
  return HUB_REFUSED;
}

}  // namespace

int hub_place_join(HubClient* c, HubPlace* p) {
  return settle(p, hub_connect_as(c, HUB_CLASS_SYSTEM, nullptr));
}

int hub_place_rejoin(HubClient* c, HubPlace* p, int32_t* digest_offset, int32_t* digest_size) {
  return settle(p, hub_reconnect(c, digest_offset, digest_size));
}

int hub_place_wait(HubClient* c, HubPlace* p, void (*on_refused)(void* ctx), void* ctx) {
  for (;;) {
    while (!hub_place_due(p)) {
      if (c->stop.raised()) {
        errno = EINTR;
        return HUB_SEND_FAILED;
      }
      usleep(50 * 1000);
    }
    // Read before the join, which sets refused, so on_refused runs only when this try opens an
    // episode.
    bool was_refused = p->refused;
    int rc = hub_place_join(c, p);
    if (rc != HUB_REFUSED) return rc;
    if (!was_refused && on_refused != nullptr) on_refused(ctx);
  }
}
