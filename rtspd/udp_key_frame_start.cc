/*
 * Holds back the picture destination of a UDP client that starts playing a running camera until
 * that camera's next key frame. note_play records each such destination under mu_. The pipeline
 * hooked by watch reports every multiudpsink added to it. When one of those sinks announces a
 * recorded host and port, the destination is removed at once and the sink is referenced. release
 * puts a camera's matched destinations back, while forget and clear drop entries and their sink
 * references. A record must exist before the sink's client-added fires, or the client starts
 * mid-group.
 */
#include "rtspd/udp_key_frame_start.h"

#include <algorithm>
#include <cstring>

namespace dv::rtsp {

void UdpKeyFrameStart::watch(GstRTSPMedia* media) {
  GstElement* element = gst_rtsp_media_get_element(media);
  // deep-element-added on the parent bin also reports sinks added later, deep inside it; the
  // parent's own reference is dropped right after connecting.
  if (GstObject* pipeline = gst_object_get_parent(GST_OBJECT(element))) {
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added), this);
    gst_object_unref(pipeline);
  }
  gst_object_unref(element);
}

void UdpKeyFrameStart::note_play(GstRTSPClient* client, int camera,
                                 GstRTSPSessionMedia* sessmedia) {
  if (gst_rtsp_session_media_get_rtsp_state(sessmedia) == GST_RTSP_STATE_PLAYING) {
    return;  // a running client is left alone
  }
  GPtrArray* transports = gst_rtsp_session_media_get_transports(sessmedia);
  if (transports == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (guint i = 0; i < transports->len; ++i) {
    auto* trans = static_cast<GstRTSPStreamTransport*>(g_ptr_array_index(transports, i));
    if (trans == nullptr) continue;
    const GstRTSPTransport* t = gst_rtsp_stream_transport_get_transport(trans);
    GstRTSPStream* stream = gst_rtsp_stream_transport_get_stream(trans);
    // Only stream 0 (the pictures) over UDP with a known destination is held, so other streams
    // start at once.
    if (t == nullptr || t->lower_transport != GST_RTSP_LOWER_TRANS_UDP ||
        t->destination == nullptr || stream == nullptr || gst_rtsp_stream_get_index(stream) != 0) {
      continue;
    }
    // The null sink marks the entry as still waiting for its sink to announce this host and port.
    waiting_.push_back({client, camera, t->destination, t->client_port.min, nullptr});
  }
  g_ptr_array_unref(transports);
}

void UdpKeyFrameStart::on_element_added(GstBin*, GstBin*, GstElement* element, gpointer self) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (f != nullptr && std::strcmp(GST_OBJECT_NAME(f), "multiudpsink") == 0) {
    g_signal_connect(element, "client-added", G_CALLBACK(on_client_added), self);
  }
}

void UdpKeyFrameStart::on_client_added(GstElement* sink, gchar* host, gint port, gpointer self) {
  auto* s = static_cast<UdpKeyFrameStart*>(self);
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    auto w = std::find_if(s->waiting_.begin(), s->waiting_.end(), [&](const Waiting& e) {
      // Entries that already have a sink are skipped, so one destination is never matched twice.
      return e.sink == nullptr && e.port == port && e.host == host;
    });
    if (w == s->waiting_.end()) return;
    // This reference is given back in release, forget or clear.
    w->sink = GST_ELEMENT(gst_object_ref(sink));
  }
  g_signal_emit_by_name(sink, "remove", host, port, nullptr);
}

void UdpKeyFrameStart::release(int camera) {
  std::vector<Waiting> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < waiting_.size();) {
      // An entry whose sink has not announced it yet stays for a later key frame.
      if (waiting_[i].camera != camera || waiting_[i].sink == nullptr) {
        ++i;
        continue;
      }
      ready.push_back(waiting_[i]);
      // i is not advanced because the next entry moves into slot i.
      waiting_.erase(waiting_.begin() + static_cast<long>(i));
    }
  }
  // Outside the lock: adding a destination announces it (client-added).
  for (const Waiting& w : ready) {
    // Re-adding fires client-added again, but the entry is already gone from waiting_, so the
    // destination stays in.
    g_signal_emit_by_name(w.sink, "add", w.host.c_str(), w.port, nullptr);
    gst_object_unref(w.sink);
  }
}

void UdpKeyFrameStart::forget(GstRTSPClient* client) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < waiting_.size();) {
    if (waiting_[i].client != client) {
      ++i;
      continue;
    }
    if (waiting_[i].sink != nullptr) gst_object_unref(waiting_[i].sink);
    waiting_.erase(waiting_.begin() + static_cast<long>(i));
  }
}

void UdpKeyFrameStart::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Waiting& w : waiting_) {
    if (w.sink != nullptr) gst_object_unref(w.sink);
  }
  waiting_.clear();
}

}  // namespace dv::rtsp
