/*
 * Maps a file name's extension to FFmpeg's container name and builds the trailing output arguments
 * from it, so an output written under a name lacking that extension still gets the right
 * container.
 */
#include "media/output_format.h"

#include <utility>

#include "base/strings.h"

namespace media {

namespace {

constexpr std::pair<std::string_view, std::string_view> kContainers[] = {
    {".mp4", "mp4"},  {".m4v", "mp4"},     {".mov", "mov"},     {".mkv", "matroska"}, {".webm", "webm"},
    {".ts", "mpegts"}, {".m2ts", "mpegts"}, {".mts", "mpegts"}, {".avi", "avi"},      {".flv", "flv"},
    {".wav", "wav"},  {".mp3", "mp3"},     {".m4a", "ipod"},    {".ogg", "ogg"},      {".aac", "adts"},
};

}  // namespace

std::string containerFormat(std::string_view fileName) {
  // Only a dot after the last separator counts. Example: "a.b/clip" finds '/' and gives "".
  // "Clip.MKV" lowercases to ".mkv" and gives "matroska".
  const size_t dot = fileName.find_last_of("./\\");
  if (dot == std::string_view::npos || fileName[dot] != '.') return "";
  const std::string extension = base::ToLower(fileName.substr(dot));
  for (const auto& [known, container] : kContainers) {
    if (extension == known) return std::string(container);
  }
  return "";
}

std::vector<std::string> outputArgs(const std::string& finalPath, const std::string& writtenPath) {
  const std::string container = containerFormat(finalPath);
  if (container.empty()) return {writtenPath};
  return {"-f", container, writtenPath};
}

}  // namespace media
