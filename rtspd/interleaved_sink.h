// One TCP client's share of its camera's stream, sent by rtspd itself.
//
// Every client of a camera is served by one pipeline (the library's shared
// media): the camera's frames are packetised once, and the library hands the
// packets of every client that takes them inside its RTSP connection to the
// client's transport callbacks. Those are this sink's: it puts the packets in
// the client's own queue (InterleavedQueue: whole frames, a slow client skips
// to the next key frame) and writes them without ever blocking, so neither
// the camera's pipeline nor the other clients wait for a slow reader. What a
// socket does not take at once is written from the main loop when the socket
// has room again.
//
// The client's RTSP replies share the socket, so the sink sends those too
// (the client's send function): after the unit under way, never inside one.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "rtspd/interleaved_queue.h"

namespace dv::rtsp {

class InterleavedSink : public std::enable_shared_from_this<InterleavedSink> {
 public:
  // The client's sink, made at its first TCP transport: from then on its
  // replies go through the sink as well. Null when the connection's socket
  // cannot be had.
  static std::shared_ptr<InterleavedSink> of_client(GstRTSPClient* client, int camera, bool mjpeg,
                                                    size_t limit);
  // The sink made for the client before, or null.
  static std::shared_ptr<InterleavedSink> find(GstRTSPClient* client);

  // The transport's RTP and RTCP go through this sink from now on. pictures:
  // the transport carries the camera's pictures (else sound).
  void attach(GstRTSPStreamTransport* trans, bool pictures);
  // The PLAY reply has gone out: packets may follow it. (The library adds
  // the transport to a running pipeline before it replies; until then they
  // only queue, so a player never meets data before the reply.)
  void start();
  // The client has gone: nothing more is written, the socket is let go.
  void close();

  int camera() const { return camera_; }
  uint64_t frames_sent();
  uint64_t frames_dropped();

  InterleavedSink(int fd, int camera, bool mjpeg, size_t limit);
  ~InterleavedSink();
  InterleavedSink(const InterleavedSink&) = delete;
  InterleavedSink& operator=(const InterleavedSink&) = delete;

 private:
  static gboolean on_rtp(GstBuffer* buf, guint8 channel, gpointer holder);
  static gboolean on_rtcp(GstBuffer* buf, guint8 channel, gpointer holder);
  static gboolean on_rtp_list(GstBufferList* list, guint8 channel, gpointer holder);
  static gboolean on_rtcp_list(GstBufferList* list, guint8 channel, gpointer holder);
  static gboolean on_writable(gint fd, GIOCondition, gpointer holder);
  static gboolean send_replies(GstRTSPClient* client, GstRTSPMessage* messages, guint n,
                               gboolean close, gpointer holder);

  void take(GstBuffer* const* bufs, size_t n, guint8 channel, bool rtcp);
  void take_list(GstBufferList* list, guint8 channel, bool rtcp);
  // With mu_: writes what the socket takes now; the rest waits for the main
  // loop's watch.
  void flush_locked();
  // With mu_: writes until the socket would block; false when it failed.
  bool write_locked(size_t limit);
  void drop_locked();

  std::mutex mu_;
  int fd_;  // our own duplicate of the connection's socket; -1 once closed
  const int camera_;
  int picture_channel_ = -1;
  InterleavedQueue queue_;
  guint watch_ = 0;        // main-loop watch for room in the socket
  bool replying_ = false;  // a reply is being written: data only queues
  bool started_ = false;   // PLAY answered: data may be written
};

}  // namespace dv::rtsp
