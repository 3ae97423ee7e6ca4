/*
 * Builds the streaming server's YAML configuration with ffmpeg's path set as a double-quoted
 * scalar, and writes it over the file on each call.
 */
#include "manager/worker_config.h"

#include <fstream>

#include <fmt/format.h>

#include "base/strings.h"

namespace manager {

namespace fs = std::filesystem;

namespace {

// Inside a double-quoted YAML scalar only the backslash and the quote need
// escaping.
std::string yamlQuotedContent(const std::string& text) {
  // Backslashes are doubled first, so those added before quotes stay single: a\b"c becomes
  // a\\b\"c.
  return base::ReplaceAll(base::ReplaceAll(text, "\\", "\\\\"), "\"", "\\\"");
}

}  // namespace

std::string WorkerConfigText(const std::string& ffmpegPath) {
  return fmt::format(
      "\n"
      "api:\n"
      "  listen: \"127.0.0.1:1986\" # Chỉ lắng nghe nội bộ cho Proxy\n"
      "  origin: \"*\"\n"
      "ffmpeg:\n"
      "  bin: \"{}\"\n"
      "  global: \"-hide_banner\"\n"
      "\n"
      "rtsp:\n"
      "  listen: \":8554\"\n"
      "\n"
      "webrtc:\n"
      "  listen: \":8555\"\n",
      yamlQuotedContent(ffmpegPath));
}

void ensureWorkerConfig(const fs::path& path, const std::string& ffmpegPath) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << WorkerConfigText(ffmpegPath);
    // The permissions are set only after a write that succeeded, once the block has closed the
    // stream.
    if (!out) return;
  }
  std::error_code ec;
  fs::permissions(path, fs::perms(0644), ec);
}

}  // namespace manager
