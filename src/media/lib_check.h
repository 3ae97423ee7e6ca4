#pragma once

// The media-tools installer: /api/config/lib-check compares the tools in
// place with the versions this build expects and installs what is missing,
// reporting through a joinable progress stream.

#include <chrono>
#include <string>

#include "media/progress_hub.h"
#include "net/http.h"

namespace media {

inline constexpr const char* kFFmpegVersion = "7.1.0";
inline constexpr const char* kGo2rtcVersion = "v1.9.14";

// One archive to fetch: where from, the name of its download in the tools
// folder, the extension taken from the address, and its SHA-256.
struct DownloadTask {
  std::string url;
  std::string name;
  std::string ext;
  std::string sha256;
  std::string bareTool;  // a download that is the program itself is taken as this tool
};

// The two archives, with their KIVANDOR_FFMPEG_ARCHIVE_URL / _SHA256 and
// KIVANDOR_GO2RTC_ARCHIVE_URL / _SHA256 overrides applied.
DownloadTask ffmpegDownloadTask();
DownloadTask go2rtcDownloadTask();

// The text after the last dot that follows the last slash or backslash,
// dot included; "" when there is none.
std::string extensionOf(const std::string& url);

// A download that receives no byte for this long fails (default 60 s), so
// that a stalled server cannot hold the installation for ever.
void SetDownloadStallTimeout(std::chrono::milliseconds timeout);

// The hub of the installation job; the update waits until it is idle.
ProgressHub& libsProgressHub();

void checkFFmpegHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace media
