/*
 * Maps the device names used in capture arguments to Linux device nodes and lists what the machine
 * can capture. Names are resolved through the video4linux class directory under sysRoot.
 * RewriteCaptureInputs uses that lookup to turn each dshow input into a v4l2 video input and, when
 * the input also names a microphone, a separate pulse audio input. Video modes are read with V4L2
 * ioctls on a node opened for each call. Audio sources come from pactl, as JSON when the client
 * supports it and as short text otherwise.
 */
#include "platform/capture_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVideoPrefix = "video=";
constexpr std::string_view kAudioPrefix = "audio=";
constexpr std::string_view kAudioPart = ":audio=";

// Only the first line is read and trimmed; a missing file gives an empty string.
std::string readTrimmed(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(base::TrimSpace(line));
}

// Empty or non-numeric text gives the fallback; text such as "3abc" gives 3, because stoi stops at
// the first non-digit.
int numberOr(const std::string& text, int fallback) {
  try {
    return text.empty() ? fallback : std::stoi(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Drops an "audio=" prefix; an empty name becomes the "default" source.
std::string pulseSource(std::string microphone) {
  if (microphone.starts_with(kAudioPrefix)) microphone.erase(0, kAudioPrefix.size());
  return microphone.empty() ? "default" : microphone;
}

// The "-i" that belongs to the "-f" at formatAt.
size_t inputAfter(const std::vector<std::string>& args, size_t formatAt) {
  // The search starts two past the format, so the format's own value is never taken as the input,
  // and the j + 1 bound makes sure the -i has a value after it; args.size() means there is none.
  for (size_t j = formatAt + 2; j + 1 < args.size(); ++j) {
    if (args[j] == "-i") return j;
  }
  return args.size();
}

// Once a shared video+audio input is split in two, its sound is input 1.
void pointAudioMapsAtSecondInput(std::vector<std::string>& args, size_t from) {
  for (size_t k = from; k + 1 < args.size(); ++k) {
    // Only the input index 0 is changed to 1, so "0:a:0" becomes "1:a:0", while video maps stay on
    // input 0.
    if (args[k] == "-map" && args[k + 1].starts_with("0:a")) args[k + 1].replace(0, 1, "1");
  }
}

}  // namespace

base::Result<std::string> FindVideoDevice(const std::string& name, const std::string& sysRoot) {
  // A path already under /dev is returned unchanged, without checking that it exists.
  if (name.starts_with("/dev/")) return name;
  const fs::path classDir = fs::path(sysRoot) / "class" / "video4linux";
  std::error_code ec;
  // (index, node number, node name): a device registers one node per
  // function; index 0 is its capture node.
  std::vector<std::tuple<int, int, std::string>> matches;
  // A missing or unreadable class directory sets ec and ends the loop, and the device is then
  // reported as not found.
  for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string node = it->path().filename().string();
    if (!node.starts_with("video") || readTrimmed(it->path() / "name") != name) continue;
    // Unreadable index or node numbers become a large value, so those nodes sort after readable
    // ones.
    matches.emplace_back(numberOr(readTrimmed(it->path() / "index"), 1 << 20), numberOr(node.substr(5), 1 << 20), node);
  }
  if (matches.empty()) return base::Failf("video device {} not found", base::Quote(name));
  // Tuples sort by index, then node number, then name: video2 with index 0 beats video0 with index
  // 1, and of two index-0 nodes with one name the lower-numbered node wins.
  std::sort(matches.begin(), matches.end());
  return "/dev/" + std::get<2>(matches.front());
}

base::Result<std::vector<std::string>> RewriteCaptureInputs(std::vector<std::string> args, const std::string& sysRoot) {
  // Each "-f dshow" pair is rewritten in place, and the scan goes on past it; the inserted
  // arguments contain no dshow.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-f" || args[i + 1] != "dshow") continue;
    const size_t inputAt = inputAfter(args, i);
    // With no -i after the format, the rest of the arguments is left as it is.
    if (inputAt >= args.size()) break;
    // A copy, because the insert below moves the elements of args.
    const std::string input = args[inputAt + 1];

    // A pure audio input becomes a pulse input on the named source.
    if (input.starts_with(kAudioPrefix)) {
      args[i + 1] = "pulse";
      args[inputAt + 1] = pulseSource(input);
      continue;
    }
    // With no ":audio=" part, substr with npos keeps the whole text: "video=Cam:audio=Mic" gives
    // video "Cam" and microphone "Mic".
    const size_t audioAt = input.find(kAudioPart);
    std::string video = input.substr(0, audioAt);
    if (video.starts_with(kVideoPrefix)) video.erase(0, kVideoPrefix.size());
    auto device = FindVideoDevice(video, sysRoot);
    // An unknown video device fails the whole rewrite, and the inputs already rewritten are
    // discarded with the copy.
    if (!device) return std::unexpected(device.error());

    args[i + 1] = "v4l2";
    // Only options between the format and its -i are touched, so codec options for the output stay
    // as they are.
    for (size_t k = i + 2; k + 1 < inputAt; ++k) {
      // v4l2 picks the compressed stream by its input format; a forced
      // decoder would be fed raw frames.
      if (args[k] == "-vcodec" && args[k + 1] == "mjpeg") args[k] = "-input_format";
    }
    args[inputAt + 1] = *device;
    if (audioAt != std::string::npos) {
      const std::string microphone = input.substr(audioAt + kAudioPart.size());
      const auto at = args.begin() + static_cast<std::ptrdiff_t>(inputAt) + 2;
      // The pulse input goes right after the video's -i value, giving "-f v4l2 ... -i /dev/videoN
      // -f pulse -i Mic".
      args.insert(at, {"-f", "pulse", "-i", pulseSource(microphone)});
      // inputAt + 6 is the first argument after the four inserted ones, so only the maps that
      // follow the inputs are renumbered.
      pointAudioMapsAtSecondInput(args, inputAt + 6);
    }
  }
  return args;
}

namespace {

int xioctl(int fd, unsigned long request, void* arg) {
  int rc = 0;
  // A call interrupted by a signal is retried; any other failure returns -1 with errno set.
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// A device node opened for V4L2 queries.
UniqueFd openDevice(const std::string& path) {
  // Close-on-exec keeps the descriptor from passing into programs this process starts.
  return UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

// Whether the node captures video; nullopt when it cannot be asked.
std::optional<bool> capturesVideo(const std::string& path) {
  const UniqueFd fd = openDevice(path);
  if (fd.get() < 0) return std::nullopt;
  v4l2_capability cap{};
  if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) return std::nullopt;
  // When the driver reports per-node capabilities, those describe this node; otherwise the whole
  // device's capabilities are used.
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

struct RateRange {
  double min = 0;
  double max = 0;
};

double fpsOf(const v4l2_fract& interval) {
  // An interval is seconds per frame, so 1/30 gives 30 fps; a zero numerator gives 0 instead of
  // dividing by zero.
  return interval.numerator == 0 ? 0 : static_cast<double>(interval.denominator) / interval.numerator;
}

RateRange frameRates(int fd, uint32_t format, uint32_t width, uint32_t height) {
  RateRange range;
  v4l2_frmivalenum ival{};
  ival.pixel_format = format;
  ival.width = width;
  ival.height = height;
  for (ival.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      const double fps = fpsOf(ival.discrete);
      // A max of 0 marks the first rate, which sets min whatever its value; later rates can only
      // lower it.
      if (range.max == 0 || fps < range.min) range.min = fps;
      range.max = std::max(range.max, fps);
      continue;
    }
    // A continuous or stepwise range: the longest interval is the lowest rate.
    return RateRange{fpsOf(ival.stepwise.max), fpsOf(ival.stepwise.min)};
  }
  // When the device lists no intervals, both rates stay 0.
  return range;
}

}  // namespace

std::vector<VideoDevice> ListVideoDevices(const std::string& sysRoot, const std::string& devRoot) {
  const fs::path classDir = fs::path(sysRoot) / "class" / "video4linux";
  std::vector<std::tuple<int, VideoDevice>> found;
  std::error_code ec;
  for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string node = it->path().filename().string();
    if (!node.starts_with("video")) continue;
    const std::string path = (fs::path(devRoot) / node).string();
    const std::optional<bool> capture = capturesVideo(path);
    // A fallback of 0 treats an unreadable index as the primary node.
    const bool primary = numberOr(readTrimmed(it->path() / "index"), 0) == 0;
    // When the node can be queried, its capture capability decides; when it cannot be opened or
    // asked, only index-0 nodes are kept.
    if (capture ? !*capture : !primary) continue;
    // Listed by node number, with unreadable numbers last.
    found.emplace_back(numberOr(node.substr(5), 1 << 20), VideoDevice{readTrimmed(it->path() / "name"), path});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::vector<VideoDevice> devices;
  for (auto& [number, device] : found) devices.push_back(std::move(device));
  return devices;
}

std::string V4L2FormatName(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return "mjpeg";
    case V4L2_PIX_FMT_H264: return "h264";
    case V4L2_PIX_FMT_YUYV: return "yuyv422";
    case V4L2_PIX_FMT_UYVY: return "uyvy422";
    case V4L2_PIX_FMT_NV12: return "nv12";
    case V4L2_PIX_FMT_YUV420: return "yuv420p";
    case V4L2_PIX_FMT_RGB24: return "rgb24";
    case V4L2_PIX_FMT_BGR24: return "bgr24";
    case V4L2_PIX_FMT_GREY: return "gray";
    default: break;
  }
  std::string name;
  // An unknown format falls back to its four code characters, lowest byte first, with spaces and
  // NULs dropped, in lower case.
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((fourcc >> shift) & 0xff);
    if (c != ' ' && c != '\0') name.push_back(c);
  }
  return base::ToLower(name);
}

base::Result<std::vector<VideoMode>> ListVideoModes(const std::string& devicePath) {
  const UniqueFd fd = openDevice(devicePath);
  if (fd.get() < 0) return base::Failf("open {}: {}", devicePath, std::strerror(errno));
  std::vector<VideoMode> modes;
  // Single-plane and multi-plane formats are both enumerated, so a format that a device offers
  // under both types appears twice.
  for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) {
    v4l2_fmtdesc desc{};
    desc.type = type;
    for (desc.index = 0; xioctl(fd.get(), VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
      const std::string format = V4L2FormatName(desc.pixelformat);
      v4l2_frmsizeenum size{};
      size.pixel_format = desc.pixelformat;
      for (size.index = 0; xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          sizes.emplace_back(size.discrete.width, size.discrete.height);
        } else {
          // A stepwise or continuous range is reported as its smallest and largest size only.
          sizes.emplace_back(size.stepwise.min_width, size.stepwise.min_height);
          sizes.emplace_back(size.stepwise.max_width, size.stepwise.max_height);
        }
        for (const auto& [width, height] : sizes) {
          const RateRange rates = frameRates(fd.get(), desc.pixelformat, width, height);
          modes.push_back(VideoMode{format, static_cast<int>(width), static_cast<int>(height), rates.min, rates.max});
        }
        // A non-discrete size describes the whole range in its first entry, so enumeration stops
        // there.
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      }
    }
  }
  return modes;
}

std::vector<AudioSource> ParsePulseSourcesJSON(std::string_view json) {
  std::vector<AudioSource> sources;
  // A parse error gives a discarded value instead of an exception, so bad JSON yields an empty
  // list.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return sources;
  for (const auto& entry : parsed) {
    if (!entry.is_object()) continue;
    const std::string name = entry.value("name", "");
    std::string deviceClass;
    if (auto props = entry.find("properties"); props != entry.end() && props->is_object()) {
      deviceClass = props->value("device.class", "");
    }
    // Monitor sources replay an output rather than record an input, so they are left out, whether
    // marked by the name's suffix or by the device class.
    if (name.empty() || name.ends_with(".monitor") || deviceClass == "monitor") continue;
    const std::string description = entry.value("description", "");
    // Without a description, the name is shown.
    sources.push_back(AudioSource{name, description.empty() ? name : description});
  }
  return sources;
}

std::vector<AudioSource> ParsePulseSourcesShort(std::string_view text) {
  std::vector<AudioSource> sources;
  for (const auto& line : base::Split(text, "\n")) {
    const auto fields = base::Split(line, "\t");
    if (fields.size() < 2) continue;
    const std::string name(base::TrimSpace(fields[1]));
    if (name.empty() || name.ends_with(".monitor")) continue;
    // The short listing has no description, so the name serves as both.
    sources.push_back(AudioSource{name, name});
  }
  return sources;
}

base::Result<std::vector<AudioSource>> ListAudioSources(std::chrono::milliseconds timeout) {
  auto json = Run({"pactl", "--format=json", "list", "sources"}, timeout);
  // When the JSON run fails or exits unsuccessfully, the short listing is tried next.
  if (json && json->status.ok()) return ParsePulseSourcesJSON(json->out);
  // Older clients have no JSON listing.
  auto plain = Run({"pactl", "list", "short", "sources"}, timeout);
  if (!plain) return std::unexpected(plain.error());
  // The error carries the exit description and the trimmed standard error.
  if (!plain->status.ok()) return base::Failf("pactl: {}: {}", plain->status.describe(), base::TrimSpace(plain->err));
  return ParsePulseSourcesShort(plain->out);
}

}  // namespace platform
