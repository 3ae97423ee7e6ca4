/*
 * Finds capture devices and describes what they can do. Device lists come from the platform layer
 * under the roots SetDeviceRoots stores, or from DirectShow listing text read line by line. Each
 * device's value is its name prefixed with "video=" or "audio=", unless an alternative name
 * supplies it. listWebcams marks devices as configured or busy from the stored config and runtime
 * health, then lets thumbnail captures update busyness within a bounded wait. Mode parsing yields
 * CameraCapability entries whose fps is clamped to a target, and SelectBestWebcamMode picks one of
 * them.
 */
#include "webcam/devices.h"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include "app/log.h"
#include "app/task.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "net/url.h"
#include "platform/capture_devices.h"
#include "store/store.h"
#include "webcam/runtime.h"
#include "webcam/seams.h"

namespace webcam {

namespace {

constexpr std::string_view kVideoPrefix = "video=";
constexpr std::string_view kAudioPrefix = "audio=";
constexpr int kDefaultTargetFps = 15;
// How long listWebcams waits for thumbnail captures before handing out the list with whatever they
// have reported.
constexpr auto kWebcamListWait = std::chrono::seconds(5);
constexpr auto kMicrophoneListTimeout = std::chrono::seconds(10);
constexpr auto kDefaultMicrophoneTimeout = std::chrono::seconds(5);

base::Guarded<DeviceRoots> roots;

// Splits on '\n', trims each line and drops blank ones; the loop runs while start <= size, so a
// last line with no newline is still read.
std::vector<std::string_view> trimmedLines(std::string_view output) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = base::TrimSpace(output.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The text between the line's first two double quotes.
std::string quoted(std::string_view line) {
  const size_t open = line.find('"');
  if (open == std::string_view::npos) return "";
  const size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return "";
  return std::string(line.substr(open + 1, close - open - 1));
}

bool has(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

models::WebcamInfo device(std::string name, std::string value) {
  models::WebcamInfo info;
  info.name = std::move(name);
  info.value = std::move(value);
  return info;
}

// Every quoted text between the video and audio headers.
std::vector<models::WebcamInfo> quotedVideoNames(std::string_view output) {
  std::string_view section = output;
  // Keeps the text from the video header up to the audio header; when neither header is present,
  // the whole output is searched.
  if (size_t at = section.find("DirectShow video devices"); at != std::string_view::npos) section = section.substr(at);
  if (size_t at = section.find("DirectShow audio devices"); at != std::string_view::npos) section = section.substr(0, at);
  static const std::regex kQuoted("\"([^\"]*)\"(\\s*\\(video\\))?");
  std::vector<models::WebcamInfo> devices;
  const std::string text(section);
  for (std::sregex_iterator it(text.begin(), text.end(), kQuoted), end; it != end; ++it) {
    const std::string name = (*it)[1].str();
    devices.push_back(device(name, std::string(kVideoPrefix) + name));
  }
  return devices;
}

int targetOrDefault(int targetFps) { return targetFps > 0 ? targetFps : kDefaultTargetFps; }

// For target 15, a 30..60 mode gives 30 and a 5..10 mode gives 10.
int clampFps(int target, int minFps, int maxFps) {
  if (target < minFps) return minFps;
  if (target > maxFps) return maxFps;
  return target;
}

std::optional<double> number(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Breaks ties between modes of equal area: h264 ranks above mjpeg, which ranks above any other
// format, with case ignored.
int formatRank(const std::string& format) {
  const std::string lower = base::ToLower(format);
  if (lower == "h264") return 3;
  if (lower == "mjpeg") return 2;
  return 1;
}

bool holds(const models::CameraCapability& mode, int target) { return mode.minFps <= target && target <= mode.maxFps; }

int64_t area(const models::CameraCapability& mode) { return static_cast<int64_t>(mode.width) * mode.height; }

// Compares modes by three keys in turn: a mode whose fps range holds the target beats one whose
// range does not, then the larger pixel area wins, then the higher format rank. With target 15,
// 1280x720 at 5..30 beats 1920x1080 at 1..10.
bool preferred(const models::CameraCapability& candidate, const models::CameraCapability& best, int target) {
  if (holds(candidate, target) != holds(best, target)) return holds(candidate, target);
  if (area(candidate) != area(best)) return area(candidate) > area(best);
  return formatRank(candidate.format) > formatRank(best.format);
}

// The video device of a capture value: without "video=" and a joined microphone.
std::string videoDeviceName(const std::string& value) {
  // "video=Cam:audio=Mic" gives "Cam"; a bare "Cam" first gains the prefix and then loses it
  // again.
  std::string name = webcamInputName(value);
  if (name.starts_with(kVideoPrefix)) name.erase(0, kVideoPrefix.size());
  if (size_t audio = name.find(":audio="); audio != std::string::npos) name.erase(audio);
  return name;
}

// Holds the stream values of configured webcams and of those whose runtime is active and healthy;
// busy also holds the "video=" form of a bare value.
struct ConfiguredWebcams {
  std::set<std::string> configured;
  std::set<std::string> busy;
};

ConfiguredWebcams configuredWebcams() {
  std::vector<std::pair<std::string, std::string>> webcams;  // id, main stream
  // The config is copied out under store::Read, so the runtime health checks below run outside
  // that read.
  store::Read([&](const store::Config& config) {
    for (const auto& cam : config.Cameras) {
      if (cam.type == models::kCameraTypeWebcam) webcams.emplace_back(cam.id, cam.mainstream);
    }
  });
  ConfiguredWebcams result;
  for (const auto& [id, value] : webcams) {
    result.configured.insert(value);
    if (!isCameraRuntimeActiveHealthy(id).first) continue;
    result.busy.insert(value);
    if (!value.starts_with(kVideoPrefix)) result.busy.insert(std::string(kVideoPrefix) + value);
  }
  return result;
}

// The thumbnail captures of the idle devices, run at once; each writes only
// its own entry, and only until the list is handed out.
void refreshThumbnails(std::vector<models::WebcamInfo>& devices) {
  // Without a seam there are no thumbnails, and the busy flags stay as the config set them.
  auto capture = currentSeams().captureWebcamThumbnail;
  if (!capture) return;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<bool>> busy;
    size_t running = 0;
    bool closed = false;
  };
  // Kept behind a shared pointer so that captures still running after the wait times out keep the
  // state alive; closed stops them from writing once this call has read the results.
  auto shared = std::make_shared<Shared>();
  shared->busy.resize(devices.size());
  // Counted before the first capture starts: the captures count down under
  // the lock while later ones are still being started.
  for (const auto& device : devices) shared->running += device.isBusy ? 0 : 1;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].isBusy) continue;
    app::Go([shared, capture, i, value = devices[i].value] {
      // The capture runs outside the lock, so captures proceed in parallel and only the result
      // write is serialized.
      const bool busy = capture(value);
      std::lock_guard lock(shared->mu);
      if (!shared->closed) shared->busy[i] = busy;
      --shared->running;
      shared->cv.notify_all();
    });
  }
  std::unique_lock lock(shared->mu);
  // On timeout, devices whose capture has not finished keep the busy flag they already had.
  shared->cv.wait_for(lock, kWebcamListWait, [&] { return shared->running == 0; });
  shared->closed = true;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (shared->busy[i]) devices[i].isBusy = *shared->busy[i];
  }
}

}  // namespace

// A quoted line in the video section, or one marked "(video)", opens a pending device; a following
// "Alternative name" line supplies its value. A pending device with no alternative gets "video="
// plus its name. For example, "Cam" (video) followed by Alternative name "id1" yields name Cam,
// value id1.
std::vector<models::WebcamInfo> ParseDShowVideoDevices(std::string_view output) {
  std::vector<models::WebcamInfo> devices;
  bool inVideo = false;
  std::optional<std::string> pending;
  auto addPending = [&] {
    if (pending) devices.push_back(device(*pending, std::string(kVideoPrefix) + *pending));
    pending.reset();
  };
  for (std::string_view line : trimmedLines(output)) {
    if (has(line, "DirectShow video devices")) {
      inVideo = true;
    } else if (has(line, "DirectShow audio devices")) {
      inVideo = false;
    }
    // An audio device's alternative name must not become a pending video
    // device's value: the video device ends where audio devices begin.
    if (!inVideo && (has(line, "DirectShow audio devices") || has(line, "(audio)"))) addPending();
    const bool alternative = has(line, "Alternative name");
    if ((inVideo || has(line, "(video)")) && !alternative && has(line, "\"")) {
      addPending();
      pending = quoted(line);
    } else if (alternative && pending) {
      devices.push_back(device(*pending, quoted(line)));
      pending.reset();
    }
  }
  addPending();
  // When the line scan finds nothing, falls back to every quoted name in the video section.
  if (devices.empty()) return quotedVideoNames(output);
  return devices;
}

// Works like ParseDShowVideoDevices but keeps both kinds. A device's kind is the section it
// appears in, unless its own line carries an "(audio)" or "(video)" mark, which also switches the
// section for the lines that follow.
DeviceLists ParseDShowDevices(std::string_view output) {
  enum class Kind { None, Audio, Video };
  DeviceLists lists;
  Kind section = Kind::None;
  std::optional<std::pair<std::string, Kind>> pending;
  auto add = [&](const std::string& name, Kind kind, std::string value) {
    (kind == Kind::Audio ? lists.audio : lists.video).push_back(device(name, std::move(value)));
  };
  auto addPending = [&] {
    if (!pending) return;
    const auto& [name, kind] = *pending;
    add(name, kind, std::string(kind == Kind::Audio ? kAudioPrefix : kVideoPrefix) + name);
    pending.reset();
  };
  for (std::string_view line : trimmedLines(output)) {
    if (has(line, "DirectShow audio devices")) {
      section = Kind::Audio;
    } else if (has(line, "DirectShow video devices")) {
      section = Kind::Video;
    }
    const bool alternative = has(line, "Alternative name");
    const bool audioMark = has(line, "(audio)");
    const bool videoMark = has(line, "(video)");
    if ((section != Kind::None || audioMark || videoMark) && !alternative && has(line, "\"")) {
      if (audioMark) {
        section = Kind::Audio;
      } else if (videoMark) {
        section = Kind::Video;
      }
      addPending();
      pending.emplace(quoted(line), section);
    } else if (alternative && section != Kind::None && pending) {
      add(pending->first, pending->second, quoted(line));
      pending.reset();
    }
  }
  addPending();
  return lists;
}

// Returns the first device marked "(audio)", or an empty string when none is.
std::string ParseDShowDefaultAudio(std::string_view output) {
  for (std::string_view line : trimmedLines(output)) {
    if (has(line, "(audio)")) return quoted(line);
  }
  return "";
}

// Fractional fps bounds are truncated, so 29.97 becomes 29; fps is the target (15 when the target
// is 0 or below) clamped into the mode's range.
models::CameraCapability capabilityOf(std::string format, int width, int height, double minFps, double maxFps,
                                      int targetFps) {
  models::CameraCapability mode;
  mode.format = std::move(format);
  mode.width = width;
  mode.height = height;
  mode.minFps = static_cast<int>(minFps);
  mode.maxFps = static_cast<int>(maxFps);
  mode.fps = clampFps(targetOrDefault(targetFps), mode.minFps, mode.maxFps);
  return mode;
}

std::vector<models::CameraCapability> ParseDShowCapabilities(std::string_view output, int targetFps) {
  // Only the minimum size (groups 3 and 4) is kept, together with the minimum and maximum fps.
  static const std::regex kMode(
      "(vcodec|pixel_format)=([a-zA-Z0-9_\\-]+)\\s+min\\s+s=([0-9]+)x([0-9]+)\\s+fps=([0-9.]+)\\s+max\\s+"
      "s=([0-9]+)x([0-9]+)\\s+fps=([0-9.]+)");
  std::vector<models::CameraCapability> modes;
  std::set<std::tuple<std::string, std::string, std::string, double, double>> seen;
  for (std::string_view view : trimmedLines(output)) {
    const std::string line(view);
    std::smatch m;
    if (!std::regex_search(line, m, kMode)) continue;
    const auto minFps = number(m[5].str());
    const auto maxFps = number(m[8].str());
    const auto width = number(m[3].str());
    const auto height = number(m[4].str());
    if (!minFps || !maxFps || !width || !height) continue;
    // Lines repeating the same format, size and fps bounds are added once; the set compares width
    // and height as raw text.
    if (!seen.emplace(m[2].str(), m[3].str(), m[4].str(), *minFps, *maxFps).second) continue;
    modes.push_back(capabilityOf(m[2].str(), static_cast<int>(*width), static_cast<int>(*height), *minFps, *maxFps,
                                 targetFps));
  }
  return modes;
}

// Adds "video=" unless the value already starts with it or contains a ':' anywhere: "Cam" becomes
// "video=Cam", while "video=Cam:audio=Mic" and "a:b" pass as they are.
std::string webcamInputName(std::string_view value) {
  if (!value.starts_with(kVideoPrefix) && value.find(':') == std::string_view::npos) {
    return std::string(kVideoPrefix) + std::string(value);
  }
  return std::string(value);
}

models::CameraCapability SelectBestWebcamMode(const std::vector<models::CameraCapability>& modes, int targetFps) {
  if (modes.empty()) return {};
  const int target = targetOrDefault(targetFps);
  const models::CameraCapability* best = nullptr;
  for (const auto& mode : modes) {
    // The first pass skips modes above 1920x1080 in either dimension; if every mode is skipped,
    // the second pass takes the smallest area instead.
    if (mode.width > 1920 || mode.height > 1080) continue;
    if (best == nullptr || preferred(mode, *best, target)) best = &mode;
  }
  if (best == nullptr) {
    for (const auto& mode : modes) {
      if (best == nullptr || area(mode) < area(*best)) best = &mode;
    }
  }
  models::CameraCapability chosen = *best;
  // fps is recomputed against this target, because the mode may have been built for a different
  // target.
  chosen.fps = clampFps(target, chosen.minFps, chosen.maxFps);
  chosen.isDefault = true;
  return chosen;
}

void SetDeviceRoots(DeviceRoots r) { roots.Set(std::move(r)); }

std::vector<models::WebcamInfo> listVideoDevices() {
  const DeviceRoots where = roots.Get();
  std::vector<models::WebcamInfo> devices;
  for (const auto& found : platform::ListVideoDevices(where.sys, where.dev)) {
    devices.push_back(device(found.name, std::string(kVideoPrefix) + found.name));
  }
  return devices;
}

std::vector<models::WebcamInfo> listWebcams() {
  std::vector<models::WebcamInfo> devices = listVideoDevices();
  const ConfiguredWebcams webcams = configuredWebcams();
  for (auto& d : devices) {
    const std::string byName = std::string(kVideoPrefix) + d.name;
    d.exists = webcams.configured.contains(d.value) || webcams.configured.contains(byName);
    d.isBusy = webcams.busy.contains(d.value) || webcams.busy.contains(byName);
    d.thumbnailUrl = "/api/camera/thumbnail?webcam=" + net::QueryEscape(d.value);
  }
  refreshThumbnails(devices);
  return devices;
}

DeviceLists ListMicrophones() {
  DeviceLists lists;
  // A failed or timed-out audio listing leaves the audio list empty, but the video list is still
  // filled.
  if (auto sources = platform::ListAudioSources(kMicrophoneListTimeout); sources) {
    for (const auto& source : *sources) lists.audio.push_back(device(source.description, std::string(kAudioPrefix) + source.name));
  }
  lists.video = listVideoDevices();
  return lists;
}

std::string getDefaultAudioDevice() {
  auto sources = platform::ListAudioSources(kDefaultMicrophoneTimeout);
  // The first source reported counts as the default; returns an empty string on failure or when
  // there are no sources.
  if (!sources || sources->empty()) return "";
  return sources->front().name;
}

base::Result<std::vector<models::CameraCapability>> ProbeWebcamCapabilities(const std::string& device,
                                                                            int targetFps) {
  std::vector<models::CameraCapability> modes;
  std::string output;
  // The value is reduced to the bare video name before lookup; a lookup failure is carried into
  // found, so both failures take the same path.
  auto node = platform::FindVideoDevice(videoDeviceName(device), roots.Get().sys);
  auto found = node ? platform::ListVideoModes(*node)
                    : base::Result<std::vector<platform::VideoMode>>(std::unexpected(node.error()));
  if (found) {
    std::set<std::tuple<std::string, int, int, double, double>> seen;
    for (const auto& m : *found) {
      if (!seen.emplace(m.format, m.width, m.height, m.minFps, m.maxFps).second) continue;
      modes.push_back(capabilityOf(m.format, m.width, m.height, m.minFps, m.maxFps, targetFps));
    }
  } else {
    output = found.error().message();
  }
  if (modes.empty()) {
    app::Log().Warn().Str("device", device).Str("output", output)
        .Msg("[probe] No capabilities found, check ffmpeg output above");
    // An empty mode list is an error whether the lookup failed or simply returned no usable modes.
    return base::Failf("no capabilities found or failed to parse ffmpeg output for {}", device);
  }
  app::Log().Info().Str("device", device).Int("count", static_cast<int64_t>(modes.size()))
      .Msg("[probe] Webcam capabilities detected");
  return modes;
}

}  // namespace webcam
