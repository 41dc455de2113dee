#include "rtspd/interleaved_sink.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace dv::rtsp {

namespace {

// How long a reply may wait for the unit under way, and take itself.
constexpr std::chrono::milliseconds kReplyWait{5000};
const char* const kSinkKey = "dv-interleaved-sink";

struct Holder {
  std::shared_ptr<InterleavedSink> sink;
  GstRTSPStreamTransport* trans = nullptr;  // whose callbacks hold this; not a reference
};

void free_holder(gpointer p) { delete static_cast<Holder*>(p); }

Holder* hold(std::shared_ptr<InterleavedSink> sink, GstRTSPStreamTransport* trans = nullptr) {
  return new Holder{std::move(sink), trans};
}

// Every packet handed over counts as sent, as the library's own sending
// reports it: the stream's sending thread takes one packet (RTCP first) per
// pass and starts a pass only on such a report or a new packet from the
// pipeline. Without the reports, a picture that came in the same pass as an
// RTCP packet would wait for the next RTCP packet, and the camera's
// pipeline with it, for good.
gboolean handed_over(gpointer holder) {
  gst_rtsp_stream_transport_message_sent(static_cast<Holder*>(holder)->trans);
  return TRUE;
}

}  // namespace

InterleavedSink::InterleavedSink(int fd, int camera, bool mjpeg, size_t limit)
    : fd_(fd), camera_(camera), queue_(mjpeg, limit) {}

InterleavedSink::~InterleavedSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<InterleavedSink> InterleavedSink::find(GstRTSPClient* client) {
  auto* h = static_cast<Holder*>(g_object_get_data(G_OBJECT(client), kSinkKey));
  return h != nullptr ? h->sink : nullptr;
}

std::shared_ptr<InterleavedSink> InterleavedSink::of_client(GstRTSPClient* client, int camera,
                                                            bool mjpeg, size_t limit) {
  if (auto sink = find(client)) return sink;
  GstRTSPConnection* conn = gst_rtsp_client_get_connection(client);
  GSocket* socket = conn != nullptr ? gst_rtsp_connection_get_write_socket(conn) : nullptr;
  if (socket == nullptr) return nullptr;
  // A descriptor of our own: the library may close its one while a write
  // of ours is under way.
  const int fd = fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // A frame's packets leave as they come, not held for the peer's
  // acknowledgement of the last ones (40 ms and more).
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto sink = std::make_shared<InterleavedSink>(fd, camera, mjpeg, limit);
  g_object_set_data_full(G_OBJECT(client), kSinkKey, hold(sink), free_holder);
  gst_rtsp_client_set_send_messages_func(client, send_replies, nullptr, nullptr);
  return sink;
}

void InterleavedSink::attach(GstRTSPStreamTransport* trans, bool pictures) {
  const GstRTSPTransport* t = gst_rtsp_stream_transport_get_transport(trans);
  if (t == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pictures && picture_channel_ < 0) picture_channel_ = t->interleaved.min;
  }
  gst_rtsp_stream_transport_set_callbacks(trans, on_rtp, on_rtcp, hold(shared_from_this(), trans),
                                          free_holder);
  gst_rtsp_stream_transport_set_list_callbacks(trans, on_rtp_list, on_rtcp_list,
                                               hold(shared_from_this(), trans), free_holder);
}

void InterleavedSink::start() {
  std::lock_guard<std::mutex> lock(mu_);
  started_ = true;
  flush_locked();
}

void InterleavedSink::close() {
  std::lock_guard<std::mutex> lock(mu_);
  drop_locked();
}

uint64_t InterleavedSink::frames_sent() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.frames_sent();
}

uint64_t InterleavedSink::frames_dropped() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.frames_dropped();
}

gboolean InterleavedSink::on_rtp(GstBuffer* buf, guint8 channel, gpointer holder) {
  static_cast<Holder*>(holder)->sink->take(&buf, 1, channel, false);
  return handed_over(holder);
}

gboolean InterleavedSink::on_rtcp(GstBuffer* buf, guint8 channel, gpointer holder) {
  static_cast<Holder*>(holder)->sink->take(&buf, 1, channel, true);
  return handed_over(holder);
}

gboolean InterleavedSink::on_rtp_list(GstBufferList* list, guint8 channel, gpointer holder) {
  static_cast<Holder*>(holder)->sink->take_list(list, channel, false);
  return handed_over(holder);
}

gboolean InterleavedSink::on_rtcp_list(GstBufferList* list, guint8 channel, gpointer holder) {
  static_cast<Holder*>(holder)->sink->take_list(list, channel, true);
  return handed_over(holder);
}

void InterleavedSink::take_list(GstBufferList* list, guint8 channel, bool rtcp) {
  thread_local std::vector<GstBuffer*> bufs;
  bufs.resize(gst_buffer_list_length(list));
  for (guint i = 0; i < bufs.size(); ++i) bufs[i] = gst_buffer_list_get(list, i);
  take(bufs.data(), bufs.size(), channel, rtcp);
}

void InterleavedSink::take(GstBuffer* const* bufs, size_t n, guint8 channel, bool rtcp) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  const InterleavedQueue::Packet kind = !rtcp && channel == picture_channel_
                                            ? InterleavedQueue::Packet::kPicture
                                            : InterleavedQueue::Packet::kOther;
  for (size_t i = 0; i < n; ++i) {
    // Payloaders build a packet from several pieces of memory: copied once,
    // straight into the queue, without merging them into a new buffer first.
    const gsize size = gst_buffer_get_size(bufs[i]);
    uint8_t* room = queue_.begin_add(channel, size);
    if (room == nullptr) continue;
    gst_buffer_extract(bufs[i], 0, room, size);
    queue_.end_add(kind);
  }
  // A frame's packets in one write.
  flush_locked();
}

void InterleavedSink::flush_locked() {
  if (fd_ < 0 || !started_ || replying_ || watch_ != 0 || queue_.pending() == 0) return;
  if (!write_locked(queue_.pending())) {
    drop_locked();
    return;
  }
  if (queue_.pending() > 0) {
    watch_ = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd_, G_IO_OUT, on_writable,
                                hold(shared_from_this()), free_holder);
  }
}

bool InterleavedSink::write_locked(size_t limit) {
  while (limit > 0) {
    const ssize_t n = send(fd_, queue_.data(), limit, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      queue_.consumed(static_cast<size_t>(n));
      limit -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void InterleavedSink::drop_locked() {
  queue_.clear();
  if (watch_ != 0) g_source_remove(watch_);
  watch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

gboolean InterleavedSink::on_writable(gint, GIOCondition, gpointer holder) {
  InterleavedSink* s = static_cast<Holder*>(holder)->sink.get();
  std::lock_guard<std::mutex> lock(s->mu_);
  if (s->fd_ < 0) return G_SOURCE_REMOVE;  // dropped, the watch with it
  if (s->replying_) {
    s->watch_ = 0;  // the reply's end starts the writing again
    return G_SOURCE_REMOVE;
  }
  if (!s->write_locked(s->queue_.pending())) {
    s->drop_locked();
    return G_SOURCE_REMOVE;
  }
  if (s->queue_.pending() > 0) return G_SOURCE_CONTINUE;
  s->watch_ = 0;
  return G_SOURCE_REMOVE;
}

gboolean InterleavedSink::send_replies(GstRTSPClient* client, GstRTSPMessage* messages, guint n,
                                       gboolean, gpointer) {
  // Found by the client: some of the library's calls pass another pointer
  // than the one given with this function.
  std::shared_ptr<InterleavedSink> s = find(client);
  if (s == nullptr) return FALSE;
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    s->replying_ = true;
    if (s->watch_ != 0) g_source_remove(s->watch_);
    s->watch_ = 0;
  }
  // The unit under way is finished first: a reply inside it would break the
  // client's stream. Meanwhile new packets only queue.
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  bool ok = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      if (s->fd_ < 0) {
        ok = false;
        break;
      }
      const size_t rest = s->queue_.rest_of_unit();
      if (rest == 0) break;
      if (!s->write_locked(rest) || std::chrono::steady_clock::now() >= deadline) {
        s->drop_locked();
        ok = false;
        break;
      }
      if (s->queue_.rest_of_unit() == 0) break;
      fd = s->fd_;
    }
    pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, 100);
  }
  if (ok) {
    ok = gst_rtsp_connection_send_messages_usec(gst_rtsp_client_get_connection(client), messages, n,
                                                std::chrono::microseconds(kReplyWait).count()) ==
         GST_RTSP_OK;
  }
  std::lock_guard<std::mutex> lock(s->mu_);
  s->replying_ = false;
  s->flush_locked();
  // False closes the client: its stream could not be kept whole.
  return ok ? TRUE : FALSE;
}

}  // namespace dv::rtsp
