#pragma once

#include <memory>
#include <string>

namespace platform {
class Process;
}

namespace fakes {

// A live RTSP camera (rtsp_source.py under GStreamer's RTSP server) on a free
// port of 127.0.0.1: an H.264 (or H.265) test pattern (or a still picture)
// with AAC sound on "/main" (or Options::mainPath), half the size on "/sub".
// It can answer late and freeze on demand. Killed when the object goes away.
class RtspSource {
 public:
  struct Options {
    int width = 640;
    int height = 360;
    int fps = 15;
    bool audio = true;
    int port = 0;  // 0: any free port
    int bitrate = 500;  // kbit/s of the main stream
    // The picture: "ball" compresses to almost nothing; "snow" changes every
    // pixel, so the stream really has the bit rate asked for.
    std::string pattern = "ball";
    int keyframeSeconds = 1;  // between two key frames
    // Instead of the pattern: a file holding one raw I420 (yuv420p) picture
    // of width × height, shown for as long as the source runs.
    std::string picture;
    std::string codec = "h264";  // or "h265"
    // Where the main stream is served. "/stream1" makes a camera whose
    // derived sub stream ("/stream2") leads nowhere.
    std::string mainPath = "/main";
    // Each client's PLAY is answered this many seconds late: a camera that
    // takes that long to connect and send its first picture.
    double playDelaySeconds = 0;
  };

  RtspSource() : RtspSource(Options{}) {}
  explicit RtspSource(const Options& options);
  ~RtspSource();
  RtspSource(const RtspSource&) = delete;
  RtspSource& operator=(const RtspSource&) = delete;

  // False (with the reason in error()) when the source did not come up.
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "rtsp://[user:password@]127.0.0.1:<port><path>"
  std::string url(const std::string& path = "/main", const std::string& userinfo = "") const;

  // The camera freezes: no more pictures, while every connection stays open;
  // Resume sends them again. Each returns once the source has done it.
  bool Stall();
  bool Resume();

  // Ends the source at once (connected clients see the connection drop).
  void Kill();

 private:
  // Writes the command line and waits for the source's answer.
  bool command(const std::string& command, const std::string& answer);

  std::unique_ptr<platform::Process> process_;
  int port_ = 0;
  std::string error_;
};

}  // namespace fakes
