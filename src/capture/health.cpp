/*
 * Decides whether one stream of a camera can be reached and gets a recent picture of it, either by
 * running FFmpeg for a single frame or, when a capture already holds the camera, from the state
 * that capture reports. GetCameraHealth picks the stream by role and sends browser-engine webcams
 * to webviewHealth or standbyHealth, and webcams with a running recorder to
 * fromRunningWebcamCapture. Every other camera goes to fromCapture, which calls
 * captureThumbnailData. Captured frames are written to the thumbnail file store and the in-memory
 * cache, and both are read back when a capture fails or yields nothing. For RTSP cameras the
 * host's MAC address is looked up in the ARP table and saved on a camera that has none, once a
 * picture exists.
 */
#include "capture/health.h"

#include <fmt/format.h>

#include <regex>

#include "app/app.h"
#include "app/log.h"
#include "app/stopping.h"
#include "base/strings.h"
#include "capture/hooks.h"
#include "capture/recorder.h"
#include "capture/stream_rules.h"
#include "capture/thumbnails.h"
#include "db/db.h"
#include "net/url.h"
#include "platform/arp_table.h"
#include "platform/capture_devices.h"
#include "platform/process.h"
#include "store/store.h"
#include "store/webcam_engine.h"

namespace capture {

namespace {

using namespace std::chrono_literals;

// Each bounds one FFmpeg run: the RTSP one is CaptureInput's default, captureInput replaces it
// with the webcam one, and captureWebcamThumbnail uses the list one.
constexpr auto kRTSPCaptureDeadline = 10s;
constexpr auto kWebcamCaptureDeadline = 5s;
constexpr auto kWebcamListCaptureDeadline = 3s;
// A running webcam capture's cached picture older than this is reported as
// coming from the capture, not from now.
constexpr auto kWorkingPictureAge = 30s;
// Joins the short message and FFmpeg's raw error output in ThumbnailCapture::error; fromCapture
// keeps only the part before it.
constexpr std::string_view kErrorSeparator = "||";

// True as soon as one part occurs in text; false when none does or parts is empty.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (base::Contains(text, part)) return true;
  }
  return false;
}

// FFmpeg's words, and the Linux ones for the same conditions.
bool deviceBusy(std::string_view errorOutput) {
  return containsAny(errorOutput, {"in use", "access denied", "Device or resource busy"});
}

// Used only to choose the offline message; unlike deviceBusy it never marks the capture busy.
bool streamOffline(std::string_view errorOutput) {
  return containsAny(errorOutput, {"I/O error", "Failed to open", "Connection refused", "No route to host"});
}

// The webcam input name: "video=" is added unless the value has it or names
// a device with its own syntax (a colon).
std::string webcamInputName(const std::string& device) {
  // For example "USB Camera" becomes "video=USB Camera", while "video=USB Camera" and
  // "audio=Mic:video=Cam" pass unchanged.
  if (device.starts_with("video=") || base::Contains(device, ":")) return device;
  return "video=" + device;
}

std::string idThumbnailURL(const std::string& cameraID, const std::string& role, int64_t now) {
  // Only the id is escaped and role is inserted as given; t is the current Unix second, so the URL
  // changes every second.
  return fmt::format("/api/camera/thumbnail?id={}&role={}&t={}", net::QueryEscape(cameraID), role, now);
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
}

// Reads FFmpeg's stderr banner: the first word after "Video:" becomes the lower-cased codec, with
// "hevc" reported as "h265", and the first NxM with 3 to 5 digits on each side gives the size. A
// field with no match keeps its earlier value. For example "Video: H264 (Main), yuv420p,
// 1920x1080" yields "h264", 1920 and 1080.
void readStreamDescription(std::string_view errorOutput, ThumbnailCapture& capture) {
  static const std::regex codecPattern(R"(Video:\s+([a-zA-Z0-9_\-]+))");
  static const std::regex sizePattern(R"(([0-9]{3,5})x([0-9]{3,5}))");
  // regex_search with std::smatch needs a std::string, hence the copy of the view.
  const std::string text(errorOutput);
  std::smatch match;
  if (std::regex_search(text, match, codecPattern)) {
    capture.codec = base::ToLower(match[1].str());
    if (capture.codec == "hevc") capture.codec = "h265";
  }
  if (std::regex_search(text, match, sizePattern)) {
    // Both groups hold 3 to 5 digits, so std::stoi cannot fail or overflow here.
    capture.width = std::stoi(match[1].str());
    capture.height = std::stoi(match[2].str());
  }
}

// The FFmpeg input of one capture, or the text of why there is none (a
// webcam that is not present).
struct CaptureInput {
  // Input options ending in "-i <input>"; empty for a camera type other than RTSP or webcam, or
  // when the webcam device is missing.
  std::vector<std::string> args;
  std::chrono::milliseconds deadline = kRTSPCaptureDeadline;
  // The key of the stored picture: the source itself, or for a webcam the name with "video=".
  std::string inputName;
  // Non-empty only when rewriting the webcam input failed; it then holds that error's text.
  std::string missingDevice;
};

CaptureInput captureInput(const std::string& cameraType, const std::string& source) {
  CaptureInput input;
  input.inputName = source;
  // TCP transport, with analyzeduration (microseconds) and probesize (bytes) both at 1000000, so
  // FFmpeg probes only briefly before decoding the first frame.
  if (cameraType == models::kCameraTypeRTSP) {
    input.args = {"-rtsp_transport", "tcp", "-analyzeduration", "1000000", "-probesize", "1000000", "-i", source};
  } else if (cameraType == models::kCameraTypeWebcam) {
    input.inputName = webcamInputName(source);
    input.deadline = kWebcamCaptureDeadline;
    // The platform layer may replace these options with its own; a failure is taken as a missing
    // device and FFmpeg is not run.
    auto rewritten = platform::RewriteCaptureInputs({"-f", "dshow", "-rtbufsize", "100M", "-i", input.inputName});
    if (rewritten) {
      input.args = std::move(*rewritten);
    } else {
      input.missingDevice = rewritten.error().message();
    }
  }
  return input;
}

// The stored picture of name, taken as the capture's result.
bool useStoredPicture(const std::string& name, ThumbnailCapture& capture) {
  // Uses the same key that writeThumbnailFile is given, so a failed or empty capture still returns
  // the last good frame with its own time; fresh stays false.
  auto stored = readThumbnailFile(name);
  if (!stored) return false;
  capture.jpeg = std::move(stored->jpeg);
  capture.time = stored->time;
  return true;
}

std::string captureFailureMessage(std::string_view errorOutput, const std::string& inputName) {
  // Also catches the missing-device text that captureThumbnailData builds when no input could be
  // made.
  if (base::Contains(errorOutput, "Could not find video device")) return "Camera/Device not found: " + inputName;
  if (streamOffline(errorOutput)) return "Camera is offline or connection failed";
  return "FFmpeg capture failed";
}

}  // namespace

// Order of outcomes: a clean run with a frame is stored and returned as fresh; a clean run with no
// bytes falls back to the stored picture. A failure sets busy from the error text and falls back
// to the stored picture as well, setting error only when there is none. Codec and size are parsed
// from the error output in every case.
ThumbnailCapture captureThumbnailData(const std::string& cameraType, const std::string& source) {
  const CaptureInput input = captureInput(cameraType, source);
  ThumbnailCapture capture;
  std::string errorOutput;
  bool succeeded = false;
  std::string picture;
  // A missing webcam skips FFmpeg; the text built here makes captureFailureMessage answer
  // "Camera/Device not found".
  if (!input.missingDevice.empty()) {
    errorOutput = "Could not find video device: " + input.missingDevice;
  } else {
    std::vector<std::string> argv{app::GetFFmpegPath()};
    argv.insert(argv.end(), input.args.begin(), input.args.end());
    // One frame, scaled to 640 wide with the height kept in proportion (-1), encoded as MJPEG at
    // quality 5 and written to stdout, so ran->out holds the JPEG bytes.
    for (const char* a : {"-frames:v", "1", "-vf", "scale=640:-1", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "5",
                          "-y", "pipe:1"}) {
      argv.emplace_back(a);
    }
    // A check a request waits for ends when the service does.
    auto ran = platform::Run(argv, input.deadline, {}, {}, app::StoppingToken());
    if (ran) {
      errorOutput = std::move(ran->err);
      // A timeout or a non-zero status fails the capture, and any stdout is then ignored.
      succeeded = !ran->timedOut && ran->status.ok();
      picture = std::move(ran->out);
    } else {
      // The process did not start; the message stands in for FFmpeg's error output.
      errorOutput = ran.error().message();
    }
  }
  readStreamDescription(errorOutput, capture);

  if (succeeded && !picture.empty()) {
    writeThumbnailFile(input.inputName, picture);
    capture.jpeg = std::move(picture);
    capture.fresh = true;
    capture.time = base::Now();
    return capture;
  }
  // A clean exit without bytes sets neither busy nor fresh; error is set only when no stored
  // picture exists.
  if (succeeded) {
    if (!useStoredPicture(input.inputName, capture)) capture.error = "empty image output";
    return capture;
  }
  const std::string trimmed(base::TrimSpace(errorOutput));
  capture.busy = deviceBusy(trimmed);
  if (!useStoredPicture(input.inputName, capture)) {
    // For example a refused RTSP connection gives "Camera is offline or connection
    // failed||<stderr>", of which fromCapture shows only the part before "||".
    capture.error = captureFailureMessage(trimmed, input.inputName) + std::string(kErrorSeparator) + trimmed;
  }
  return capture;
}

// The same single-frame capture at 320 wide, quality 10 and the list deadline, returning a data
// URL instead of raw JPEG. Here the stored picture is keyed by device as given, while
// captureThumbnailData keys it by the input name.
WebcamThumbnail captureWebcamThumbnail(const std::string& device) {
  WebcamThumbnail result;
  const std::string inputName = webcamInputName(device);
  // Fills dataURL from the stored picture and reports whether one existed; called only after a
  // capture gave no frame.
  auto stored = [&] {
    auto file = readThumbnailFile(device);
    if (file) result.dataURL = JPEGDataURL(file->jpeg);
    return file.has_value();
  };
  auto input = platform::RewriteCaptureInputs({"-f", "dshow", "-rtbufsize", "100M", "-i", inputName});
  std::string runError;
  std::string errorOutput;
  if (input) {
    std::vector<std::string> argv{app::GetFFmpegPath()};
    argv.insert(argv.end(), input->begin(), input->end());
    for (const char* a : {"-frames:v", "1", "-vf", "scale=320:-1", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v",
                          "10", "-y", "pipe:1"}) {
      argv.emplace_back(a);
    }
    auto ran = platform::Run(argv, kWebcamListCaptureDeadline, {}, {}, app::StoppingToken());
    // Only a clean exit within the deadline counts; every other outcome falls through to the busy
    // test and the error text below.
    if (ran && !ran->timedOut && ran->status.ok()) {
      if (!ran->out.empty()) {
        writeThumbnailFile(device, ran->out);
        result.dataURL = JPEGDataURL(ran->out);
      } else if (!stored()) {
        result.error = "empty image output";
      }
      return result;
    }
    // The exit status described, or the start error when the process never ran, in which case
    // stderr stays empty.
    runError = ran ? ran->status.describe() : ran.error().message();
    if (ran) errorOutput = ran->err;
  } else {
    runError = input.error().message();
  }
  // Broader than deviceBusy: it also counts DirectShow messages, I/O errors and "failed to open"
  // in any letter case.
  result.busy = containsAny(errorOutput, {"in use", "access denied", "DirectShow device", "another application",
                                          "I/O error", "Could not open video device", "Device or resource busy"}) ||
                base::Contains(base::ToLower(errorOutput), "failed to open");
  // Error is set only without a stored picture; busy is set either way, so a stored picture can
  // come back marked busy.
  if (!stored()) result.error = fmt::format("ffmpeg thumbnail extraction failed: {} (stderr: {})", runError, errorOutput);
  return result;
}

// Separators may be mixed, as in "a:b-c:d-e:f"; each group is lower-cased and padded to two
// digits, giving "0a-0b-0c-0d-0e-0f". Anything else, such as seven groups or three-digit groups,
// gives an empty string.
std::string normalizeMAC(const std::string& text) {
  static const std::regex macPattern(
      R"(^([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})[:-]([0-9A-Fa-f]{1,2})$)");
  std::smatch match;
  if (!std::regex_match(text, match, macPattern)) return "";
  std::vector<std::string> groups;
  for (size_t i = 1; i <= 6; ++i) {
    std::string group = base::ToLower(match[i].str());
    groups.push_back(group.size() == 1 ? "0" + group : group);
  }
  return base::Join(groups, "-");
}

// Returns the first entry whose IP matches exactly and whose MAC parses; an entry with an
// unparsable MAC is skipped and the search goes on.
base::Result<std::string> FindMACByIP(const std::string& ip, const std::string& arpTable) {
  if (ip.empty()) return base::Fail("empty IP address");
  auto entries = platform::ReadArpTable(arpTable);
  if (!entries) return base::FailWrap("failed to read ARP table", entries.error());
  for (const auto& entry : *entries) {
    if (entry.ip != ip) continue;
    if (std::string mac = normalizeMAC(entry.mac); !mac.empty()) return mac;
  }
  return base::Failf("IP {} not found in ARP table", ip);
}

void updateCameraMAC(const std::string& cameraID, const std::string& mac) {
  if (cameraID.empty() || mac.empty()) return;
  // The existence test and the write happen inside one store::Update callback on the same config;
  // a MAC already set, even a different one, is never replaced, and the database save's result is
  // discarded.
  store::Update([&](store::Config& config) {
    models::Camera* camera = store::FindCamera(config, cameraID);
    if (camera == nullptr || !camera->mac.empty()) return;
    app::Log().Info().Str("cameraID", cameraID).Str("mac", mac).Msg("[health] Auto-learning MAC address for camera");
    camera->mac = mac;
    camera->updatedAt = base::Now();
    (void)db::SaveCamera(*camera);
  });
}

namespace {

void setPicture(models::CameraHealthStatus& status, const CachedThumbnail& picture) {
  status.thumbnail = picture.data;
  status.thumbnailTime = picture.time;
}

// Cached, else stored; empty when neither exists.
CachedThumbnail knownPicture(const models::Camera& camera, const std::string& source, const std::string& role) {
  // The cache is looked up by camera id or source; the stored file, read by source, becomes a data
  // URL with the file's own time.
  CachedThumbnail picture = cachedThumbnailForCameraOrSource(camera.id, source, role);
  if (!picture.data.empty()) return picture;
  if (auto stored = readThumbnailFile(source)) return {JPEGDataURL(stored->jpeg), stored->time};
  return {};
}

// A webcam that the browser engine captures now.
models::CameraHealthStatus webviewHealth(const models::Camera& camera, const std::string& source,
                                         const std::string& role, const WebviewCameraState& state,
                                         models::CameraHealthStatus status) {
  // No FFmpeg run: the worker's report and the known picture make up the whole answer, with the
  // placeholder when no picture exists.
  CachedThumbnail picture = knownPicture(camera, source, role);
  if (picture.data.empty()) picture.data = getDefaultPlaceholderThumbnail();
  setPicture(status, picture);
  // A live track counts as online even when unhealthy; unhealthy turns source into "busy" with the
  // worker's error or a default text. For example trackState "live" with healthy false gives
  // isOnline true and source "busy".
  status.isOnline = state.trackState == "live" || state.healthy;
  status.videoCodec = "browser";
  status.width = state.width;
  status.height = state.height;
  status.source = "live";
  if (!state.healthy) {
    status.source = "busy";
    status.error = state.error.empty() ? "WebView2 webcam worker is not producing healthy data" : state.error;
  }
  return status;
}

// A webcam of the browser engine that is not capturing.
models::CameraHealthStatus standbyHealth(const models::Camera& camera, const std::string& source,
                                         const std::string& role, models::CameraHealthStatus status) {
  CachedThumbnail picture = knownPicture(camera, source, role);
  if (picture.data.empty()) picture.data = getDefaultPlaceholderThumbnail();
  setPicture(status, picture);
  // Online only when the hook is installed and reports the worker connected; a standby camera
  // never gets an error.
  status.isOnline = WebcamWorkerAvailableHook && WebcamWorkerAvailableHook();
  status.videoCodec = "browser";
  status.source = "standby";
  return status;
}

std::string macOfRTSPHost(const models::Camera& camera, const std::string& source) {
  if (camera.type != models::kCameraTypeRTSP || source.empty()) return "";
  auto url = ParseStreamURL(source);
  if (!url) return "";
  auto mac = FindMACByIP(HostWithoutPort(url->host));
  return mac ? *mac : "";
}

// A webcam that FFmpeg captures now: its device cannot be opened a second
// time, so the capture's own state and last picture answer.
bool fromRunningWebcamCapture(const models::Camera& camera, const std::string& source, const std::string& role,
                              models::CameraHealthStatus& status) {
  if (camera.type != models::kCameraTypeWebcam) return false;
  RecorderPtr recorder = findRecorder(camera.id);
  if (!recorder) return false;
  // Online without looking at the recorder's health flag; the size comes from the recorder.
  status.isOnline = true;
  status.source = "live";
  status.width = recorder->width;
  status.height = recorder->height;
  const std::string key = thumbnailKey(camera.id, role);
  // A cached frame no older than kWorkingPictureAge keeps "live"; an older one, or a stored file
  // (which is then cached), shows "working". For example a frame cached 45 s ago gives "working".
  if (auto cached = cachedThumbnail(key); cached && !cached->data.empty()) {
    setPicture(status, *cached);
    if (base::Now() - cached->time > kWorkingPictureAge) status.source = "working";
  } else if (auto stored = readThumbnailFile(source)) {
    const CachedThumbnail picture{JPEGDataURL(stored->jpeg), stored->time};
    cacheThumbnail(key, picture);
    setPicture(status, picture);
    status.source = "working";
  }
  // True whenever a recorder exists, even with no picture, so GetCameraHealth does not run a
  // second FFmpeg on the device.
  return true;
}

void fromCapture(const models::Camera& camera, const std::string& source, const std::string& role, int64_t now,
                 models::CameraHealthStatus& status) {
  ThumbnailCapture capture = captureThumbnailData(camera.type, source);
  status.isBusy = capture.busy;
  status.videoCodec = capture.codec;
  status.width = capture.width;
  status.height = capture.height;
  // The URL prefers the camera id; without one, an RTSP source is passed with its role and a
  // webcam source without one.
  if (!camera.id.empty()) {
    status.thumbnailUrl = idThumbnailURL(camera.id, role, now);
  } else if (camera.type == models::kCameraTypeRTSP) {
    status.thumbnailUrl = fmt::format("{}?rtsp={}&role={}&t={}", "/api/camera/thumbnail", net::QueryEscape(source), role, now);
  } else {
    status.thumbnailUrl = fmt::format("{}?webcam={}&t={}", "/api/camera/thumbnail", net::QueryEscape(source), now);
  }
  // Keyed by source when there is no id, matching the URL choice above.
  const std::string key = thumbnailKey(camera.id.empty() ? source : camera.id, role);

  if (!capture.jpeg.empty()) {
    const CachedThumbnail picture{JPEGDataURL(capture.jpeg), capture.time};
    cacheThumbnail(key, picture);
    setPicture(status, picture);
    // Online when the frame is fresh or the device is busy; a stored picture alone means offline
    // with source "disk". For example a busy device with a stored picture gives isOnline true and
    // source "busy".
    status.isOnline = capture.busy || capture.fresh;
    status.source = capture.busy ? "busy" : capture.fresh ? "live" : "disk";
    return;
  }
  // No new or stored frame: an older cached one is shown, and source is set only when the device
  // is busy.
  if (auto cached = cachedThumbnail(key); cached && !cached->data.empty()) {
    setPicture(status, *cached);
    status.isOnline = capture.busy;
    if (capture.busy) status.source = "busy";
    return;
  }
  status.isOnline = false;
  // Only the message before "||" is kept; an error without the separator stays whole, since find
  // then returns npos.
  status.error = capture.error.empty() ? "could not capture thumbnail and no cache available"
                                       : capture.error.substr(0, capture.error.find(kErrorSeparator));
}

}  // namespace

models::CameraHealthStatus GetCameraHealth(const models::Camera& camera, const std::string& role) {
  // Any role other than "main" takes the substream when one is set, so "sub" without a substream
  // falls back to the main stream.
  const std::string& source = role == "main" || camera.substream.empty() ? camera.mainstream : camera.substream;
  const int64_t now = unixSeconds();
  models::CameraHealthStatus status;
  status.rtsp = source;

  // Browser-engine webcams return early, with no MAC lookup and no FFmpeg: a worker report wins,
  // and with that engine configured but no report the camera is on standby.
  if (camera.type == models::kCameraTypeWebcam) {
    status.thumbnailUrl = idThumbnailURL(camera.id, role, now);
    if (auto state = WebviewCameraStateHook ? WebviewCameraStateHook(camera.id) : std::nullopt) {
      return webviewHealth(camera, source, role, *state, status);
    }
    if (store::configuredWebcamEngine() == store::kWebcamEngineWebview2) {
      return standbyHealth(camera, source, role, status);
    }
  }

  const std::string mac = macOfRTSPHost(camera, source);
  if (!mac.empty()) status.mac = mac;
  if (fromRunningWebcamCapture(camera, source, role, status)) {
    // Set here because fromRunningWebcamCapture leaves the URL unset, while fromCapture sets its
    // own.
    status.thumbnailUrl = idThumbnailURL(camera.id, role, now);
  } else {
    fromCapture(camera, source, role, now, status);
  }
  // The MAC is learned only once a picture of any kind was obtained and the camera has an id and
  // no MAC yet.
  if (!status.thumbnail.empty() && !mac.empty() && !camera.id.empty() && camera.mac.empty()) {
    updateCameraMAC(camera.id, mac);
  }
  return status;
}

}  // namespace capture
