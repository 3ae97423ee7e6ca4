#include "platform/capture_devices.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "base/strings.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVideoPrefix = "video=";
constexpr std::string_view kAudioPrefix = "audio=";
constexpr std::string_view kAudioPart = ":audio=";

std::string readTrimmed(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(base::TrimSpace(line));
}

int numberOr(const std::string& text, int fallback) {
  try {
    return text.empty() ? fallback : std::stoi(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string pulseSource(std::string microphone) {
  if (microphone.starts_with(kAudioPrefix)) microphone.erase(0, kAudioPrefix.size());
  return microphone.empty() ? "default" : microphone;
}

// The "-i" that belongs to the "-f" at formatAt.
size_t inputAfter(const std::vector<std::string>& args, size_t formatAt) {
  for (size_t j = formatAt + 2; j + 1 < args.size(); ++j) {
    if (args[j] == "-i") return j;
  }
  return args.size();
}

// Once a shared video+audio input is split in two, its sound is input 1.
void pointAudioMapsAtSecondInput(std::vector<std::string>& args, size_t from) {
  for (size_t k = from; k + 1 < args.size(); ++k) {
    if (args[k] == "-map" && args[k + 1].starts_with("0:a")) args[k + 1].replace(0, 1, "1");
  }
}

}  // namespace

base::Result<std::string> FindVideoDevice(const std::string& name, const std::string& sysRoot) {
  if (name.starts_with("/dev/")) return name;
  const fs::path classDir = fs::path(sysRoot) / "class" / "video4linux";
  std::error_code ec;
  // (index, node number, node name): a device registers one node per
  // function; index 0 is its capture node.
  std::vector<std::tuple<int, int, std::string>> matches;
  for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string node = it->path().filename().string();
    if (!node.starts_with("video") || readTrimmed(it->path() / "name") != name) continue;
    matches.emplace_back(numberOr(readTrimmed(it->path() / "index"), 1 << 20), numberOr(node.substr(5), 1 << 20), node);
  }
  if (matches.empty()) return base::Failf("video device {} not found", base::Quote(name));
  std::sort(matches.begin(), matches.end());
  return "/dev/" + std::get<2>(matches.front());
}

base::Result<std::vector<std::string>> RewriteCaptureInputs(std::vector<std::string> args, const std::string& sysRoot) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-f" || args[i + 1] != "dshow") continue;
    const size_t inputAt = inputAfter(args, i);
    if (inputAt >= args.size()) break;
    const std::string spec = args[inputAt + 1];

    if (spec.starts_with(kAudioPrefix)) {
      args[i + 1] = "pulse";
      args[inputAt + 1] = pulseSource(spec);
      continue;
    }
    const size_t audioAt = spec.find(kAudioPart);
    std::string video = spec.substr(0, audioAt);
    if (video.starts_with(kVideoPrefix)) video.erase(0, kVideoPrefix.size());
    auto device = FindVideoDevice(video, sysRoot);
    if (!device) return std::unexpected(device.error());

    args[i + 1] = "v4l2";
    for (size_t k = i + 2; k + 1 < inputAt; ++k) {
      // v4l2 picks the compressed stream by its input format; a forced
      // decoder would be fed raw frames.
      if (args[k] == "-vcodec" && args[k + 1] == "mjpeg") args[k] = "-input_format";
    }
    args[inputAt + 1] = *device;
    if (audioAt != std::string::npos) {
      const std::string microphone = spec.substr(audioAt + kAudioPart.size());
      const auto at = args.begin() + static_cast<std::ptrdiff_t>(inputAt) + 2;
      args.insert(at, {"-f", "pulse", "-i", pulseSource(microphone)});
      pointAudioMapsAtSecondInput(args, inputAt + 6);
    }
  }
  return args;
}

}  // namespace platform
