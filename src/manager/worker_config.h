#pragma once

#include <filesystem>
#include <string>

namespace manager {

inline constexpr const char* kWorkerConfigFile = "go2rtc_worker.yaml";

// The streaming server's configuration: its API on 127.0.0.1:1986 for any
// origin, ffmpeg at ffmpegPath with "-hide_banner", RTSP on :8554 and WebRTC
// on :8555.
std::string WorkerConfigText(const std::string& ffmpegPath);

// Writes the configuration (mode 0644) to path, whole; failures are ignored:
// the server then starts with whatever is there, or fails and is retried.
void ensureWorkerConfig(const std::filesystem::path& path, const std::string& ffmpegPath);

}  // namespace manager
