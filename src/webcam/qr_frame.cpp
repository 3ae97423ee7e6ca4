/*
 * Accepts JPEG frames uploaded by the worker page and turns a code read from them into a broadcast
 * and, for a station, a scan event. This unit builds the stb_image JPEG decoder for its own use. A
 * request passes the method, loopback and token checks, the camera's scan mode check and a capped
 * body read. The picture's declared size is checked before it is decoded to grayscale, then the
 * reader hook runs. The judge hook, or else the per-camera debounce map guarded by debounceMu,
 * decides whether the code is reported and acted on.
 */
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <map>
#include <mutex>

#include "api/api.h"
#include "app/clock.h"
#include "app/log.h"
#include "app/task.h"
#include "base/strings.h"
#include "store/store.h"
#include "webcam/hooks.h"
#include "webcam/qr_frame.h"
#include "webcam/timings.h"
#include "webcam/worker_routes.h"

namespace webcam {

namespace {

// The QR debounce state: the last accepted code of each camera.
std::mutex debounceMu;
struct Accepted {
  std::string code;
  std::chrono::steady_clock::time_point at;
};
// Never destroyed; entries are overwritten per camera and never erased.
std::map<std::string, Accepted>& accepted() {
  static auto& codes = *new std::map<std::string, Accepted>();
  return codes;
}

void fail(net::ResponseWriter& w, int status, std::string_view code, std::string message) {
  api::ErrorWithData(w, status, code, nullptr, std::move(message));
}

// The reply for every case where nothing is reported: an unknown camera, scan mode "none", no
// reader hook, or no code found.
void notDetected(net::ResponseWriter& w) { api::Success(w, api::Json{{"detected", false}}); }

struct QRStation {
  std::string id;
  std::optional<models::ROI> roi;
};

// The first active station that reads codes from this camera, with its region.
std::optional<QRStation> qrStationOf(const std::string& cameraID) {
  return store::Read([&](const store::Config& config) -> std::optional<QRStation> {
    for (const auto& location : config.Locations) {
      if (!location.isActive || location.qrcodeCameraId != cameraID) continue;
      QRStation station{location.id, std::nullopt};
      if (location.qrcodeRoiId.empty()) return station;
      for (const auto& cam : config.Cameras) {
        if (cam.id != cameraID) continue;
        for (const auto& roi : cam.rois) {
          // There is no break, so the last region with that id wins. When no region matches, the
          // station has no region.
          if (roi.id == location.qrcodeRoiId) station.roi = roi;
        }
      }
      return station;
    }
    return std::nullopt;
  });
}

}  // namespace

// Reads only the JPEG header. For example, a 1,000-byte file declaring 4000x4000 has 16,000,000
// pixels and fails whenever that exceeds 1,000 × kMaxQRPixelsPerByte, before any decode memory is
// allocated.
base::Status checkDeclaredPictureSize(std::string_view jpeg) {
  int width = 0, height = 0, components = 0;
  const auto* bytes = reinterpret_cast<const stbi_uc*>(jpeg.data());
  if (stbi_info_from_memory(bytes, static_cast<int>(jpeg.size()), &width, &height, &components) == 0) {
    return base::Fail(stbi_failure_reason());
  }
  // The 64-bit product cannot overflow for any int dimensions.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > kMaxQRFramePixels || pixels > static_cast<uint64_t>(jpeg.size()) * kMaxQRPixelsPerByte) {
    return base::Failf("picture of {}x{} does not fit its {} bytes", width, height, jpeg.size());
  }
  return {};
}

base::Result<GrayPicture> decodeQRFrame(std::string_view jpeg) {
  // stb_image takes an int length, so a larger body could not be passed to it.
  if (jpeg.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return base::Fail("picture too large");
  if (auto fits = checkDeclaredPictureSize(jpeg); !fits) return std::unexpected(fits.error());
  int width = 0, height = 0, components = 0;
  // Requesting one component gives 8-bit luminance with no padding, which is the layout
  // GrayPicture expects.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg.data()), static_cast<int>(jpeg.size()),
                                          &width, &height, &components, 1);
  if (pixels == nullptr) return base::Fail(stbi_failure_reason());
  // The pixels are copied, so the stb buffer can be freed right away.
  GrayPicture picture{width, height, std::string(reinterpret_cast<const char*>(pixels), static_cast<size_t>(width) * height)};
  stbi_image_free(pixels);
  return picture;
}

bool acceptWebviewQRCode(const std::string& cameraID, const std::string& code) {
  const auto now = app::SteadyNow();
  std::lock_guard lock(debounceMu);
  auto it = accepted().find(cameraID);
  // Only the same code within qrDebounce of its last acceptance is refused, and a refusal does not
  // refresh the time. With a one-second window, code A at 0 s is accepted, at 0.5 s refused, and
  // at 1.2 s accepted again.
  if (it != accepted().end() && it->second.code == code && now - it->second.at <= GetTimings().qrDebounce) return false;
  accepted()[cameraID] = Accepted{code, now};
  return true;
}

void webcamQRFrameHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") return fail(w, 405, "METHOD_NOT_ALLOWED", "use POST");
  if (!isLoopbackRequest(r) || !hasWorkerToken(r)) return fail(w, 403, "FORBIDDEN", "invalid webcam worker request");
  const std::string cameraID = uploadCameraID(r);
  if (cameraID.empty()) return fail(w, 400, "INVALID_CAMERA_ID", "invalid camera id");
  auto camera = store::GetCameraByID(cameraID);
  // Answered before the body is read, so frames for such cameras cost no decode.
  if (!camera || camera->scanMode == "none") return notDetected(w);

  auto body = r.readBody(kMaxQRFrameBytes);
  if (!body) return fail(w, 400, "INVALID_QR_FRAME", body.error().message());
  auto picture = decodeQRFrame(*body);
  if (!picture) return fail(w, 400, "INVALID_QR_FRAME", picture.error().message());

  // The hook is copied before it is tested and called.
  auto reader = ReadFrameCodeHook;
  if (!reader) return notDetected(w);
  std::optional<FrameCode> found = reader(*picture, camera->scanMode);
  if (!found) return notDetected(w);
  const std::string code(base::TrimSpace(found->text));
  if (code.empty()) return notDetected(w);

  CodeVerdict verdict;
  if (auto judge = JudgeFrameCodeHook) {
    verdict = judge(cameraID, code);
  } else {
    // Without a judge, one debounce decision sets both report and act.
    verdict.report = verdict.act = acceptWebviewQRCode(cameraID, code);
  }
  if (!verdict.report) {
    // The code is still returned to the worker, marked as debounced, but nothing is broadcast.
    return api::Success(w, api::Json{{"detected", true}, {"code", code}, {"debounced", true}});
  }
  // The station is looked up even when act is false, because its region goes into the broadcast.
  const std::optional<QRStation> station = qrStationOf(cameraID);
  if (auto broadcast = BroadcastQRHook) {
    broadcast(cameraID, camera->name, code, found->corners, station ? station->roi : std::nullopt, picture->width,
              picture->height);
  }
  if (station && verdict.act) {
    // Orchestration runs in its own task so the upload reply is not delayed. The captured values
    // are copies, and a failure is only logged.
    app::Go([locationID = station->id, code, cameraID] {
      auto orchestrate = OrchestrateLocationEventHook;
      if (!orchestrate) return;
      if (auto done = orchestrate(locationID, code); !done) {
        app::Log().Warn().Str("cameraID", cameraID).Err(done.error()).Msg("[webcam-qr] Failed to orchestrate QR event");
      }
    });
  }
  app::Log().Info().Str("cameraID", cameraID).Str("code", code).Msg("[webcam-qr] Code detected by WebView2 camera");
  api::Success(w, api::Json{{"detected", true}, {"code", code}});
}

}  // namespace webcam
