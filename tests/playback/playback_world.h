#pragma once

// What the playback route tests share: a storage folder chosen in a real
// settings database, the module's routes (and /api/video/playback) served
// over real HTTP, and clips made by the real FFmpeg.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/router_server.h"
#include "support/temp_dir.h"

namespace playbacktest {

struct Clip {
  int seconds = 2;
  int width = 320;
  int height = 240;
  bool audio = true;
  std::string codec = "libx264";
  int fps = 10;
};

// Writes a clip of the test picture (with a tone when audio) to path, its
// folders made. Throws when FFmpeg fails.
void MakeClip(const std::filesystem::path& path, const Clip& clip = {});

// What ffprobe reads of a file: the first video stream's size, whether an
// audio stream exists, the container's duration (-1 when unreadable).
struct Probed {
  int width = 0;
  int height = 0;
  bool audio = false;
  double seconds = -1;
};
Probed Probe(const std::filesystem::path& path);

// A client that sends one GET and then reads nothing (or only the reply's
// head) until it hangs up: a viewer that holds its request open.
class HeldRequest {
 public:
  HeldRequest(int port, const std::string& target, bool readHead = false);
  ~HeldRequest();
  // What was read so far: the reply's head when readHead.
  const std::string& head() const { return head_; }
  void HangUp();

 private:
  int fd_ = -1;
  std::string head_;
};

// The storage folder "videos" inside a temporary folder, the settings
// database beside it (unless a test already opened one), the temporary
// folder "tmp" beside it (the module's start-up clears leftovers of its own
// there), and the routes.
class PlaybackWorld {
 public:
  explicit PlaybackWorld(bool openDatabase = true);
  ~PlaybackWorld();

  const std::filesystem::path& storage() const { return storage_; }
  const std::filesystem::path& root() const { return temp_.path(); }
  int port() const { return server_->port(); }
  testsupport::HttpResponse Get(const std::string& target, const std::vector<std::string>& headers = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  testsupport::TempDir temp_;
  std::unique_ptr<testsupport::ScopedEnv> tmpFolder_;
  std::filesystem::path storage_;
  bool ownDatabase_;
  std::unique_ptr<testsupport::RouterServer> server_;
};

}  // namespace playbacktest
