#pragma once

// The media-tools installer: /api/config/lib-check compares the tools in
// place with the versions this build expects and installs what is missing,
// reporting through a joinable progress stream. A tool it counts as in place
// must also be one the service can run: one that cannot (no execute bit)
// ends the check with an error line that names it, its folder and the fix.

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"
#include "tools/archive_download.h"
#include "tools/progress_hub.h"

namespace tools {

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
  // Why the task cannot run on this machine as configured (no release for
  // its architecture, no digest to check the download against); empty when
  // it can. Its "download failed" line gives this text.
  std::string refusal;
  DownloadSubject subject;  // how a failure names the tool and what to do instead
};

// The two downloads for a machine of the architecture ("amd64", "arm64", as
// platform::Arch names it), with the KIVANDOR_FFMPEG_ARCHIVE_URL / _SHA256
// and KIVANDOR_GO2RTC_ARCHIVE_URL / _SHA256 overrides applied. An address
// set without its digest is refused rather than checked against the digest
// of the built-in address's file. The server's failures tell the owner to
// place it in the tools folder libsFolder instead; an architecture its
// release has no build for is refused with that advice.
DownloadTask ffmpegDownloadTask(std::string_view arch);
DownloadTask go2rtcDownloadTask(std::string_view arch, const std::string& libsFolder);

// The text after the last dot that follows the last slash or backslash,
// dot included; "" when there is none.
std::string extensionOf(const std::string& url);

// A download that receives no byte for this long fails (default 60 s), so
// that a stalled server cannot hold the installation for ever.
void SetDownloadStallTimeout(std::chrono::milliseconds timeout);

// The hub of the installation job; the update waits until it is idle.
ProgressHub& libsProgressHub();

void checkFFmpegHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace tools
