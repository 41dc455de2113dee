// UDP clients that join a camera already playing start at its next key frame.
//
// A UDP client is one more destination of the camera's pipeline, which may
// be in the middle of a group. So that it starts with a whole key frame as a
// TCP client does, the destination of its pictures is taken out of the
// pipeline's UDP sink the moment the library adds it and put back just
// before the camera's next key frame goes in. Its sound starts at once.
#pragma once

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <mutex>
#include <string>
#include <vector>

namespace dv::rtsp {

class UdpKeyFrameStart {
 public:
  UdpKeyFrameStart() = default;
  ~UdpKeyFrameStart() { clear(); }
  UdpKeyFrameStart(const UdpKeyFrameStart&) = delete;
  UdpKeyFrameStart& operator=(const UdpKeyFrameStart&) = delete;

  // A camera's pipeline, once configured: the library adds its UDP sinks to
  // it only when the first UDP client plays, so they are caught as they come.
  void watch(GstRTSPMedia* media);
  // Before the library plays the client's session of the camera: the
  // destinations of its pictures (UDP) wait for the camera's next key frame.
  // A client already playing is left alone.
  void note_play(GstRTSPClient* client, int camera, GstRTSPSessionMedia* sessmedia);
  // Just before the camera's next key frame goes in: its waiting clients
  // take the stream from it.
  void release(int camera);
  // The client tore down or has gone: nothing of it waits any more.
  void forget(GstRTSPClient* client);
  // At exit: lets go of everything still waiting.
  void clear();

 private:
  static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer self);
  static void on_client_added(GstElement* sink, gchar* host, gint port, gpointer self);

  struct Waiting {
    GstRTSPClient* client;  // only compared, never used
    int camera;
    std::string host;  // where the client takes the pictures' RTP
    int port;
    GstElement* sink;  // the pipeline's UDP sink it was taken out of; one reference
  };
  std::mutex mu_;
  std::vector<Waiting> waiting_;
};

}  // namespace dv::rtsp
