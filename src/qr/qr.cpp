/*
 * Connects code reading to the rest of the service. Init registers the hub subscription messages
 * and assigns the capture and webcam hooks. After that, capture pictures go to ScanFrame, and
 * webcam uploads are read by a reader built from the camera's scan mode and judged through
 * SightCode. The replaceable seams start from DefaultSeams and sit behind a guard, so SetSeams and
 * currentSeams may be called from different tasks.
 */
#include "qr/qr.h"

#include <cstdint>
#include <optional>

#include "base/guarded.h"
#include "capture/hooks.h"
#include "capture/thumbnails.h"
#include "qr/reader.h"
#include "qr/scan_loop.h"
#include "qr/seams.h"
#include "qr/subscriptions.h"
#include "webcam/hooks.h"
#include "ws/ws.h"

namespace qr {

namespace {

base::Guarded<Seams> seams{DefaultSeams()};

// A fresh reader is built for each picture from the scan mode. "none" gives no reader, so nothing
// is read. Rows are taken as packed, so the stride equals the width.
std::optional<webcam::FrameCode> readWebcamPicture(const webcam::GrayPicture& picture, const std::string& scanMode) {
  auto reader = NewCameraReader(scanMode);
  if (!reader) return std::nullopt;
  const GreyImage image{reinterpret_cast<const uint8_t*>(picture.pixels.data()), picture.width, picture.height,
                        picture.width};
  auto read = reader->Decode(image, DecodeHints{.tryHarder = true});
  if (!read) return std::nullopt;
  return webcam::FrameCode{read->text, read->points};
}

// This goes through SightCode, the same per-camera sightings as the capture scan, so both paths
// judge repeats of a code against one table per camera id.
webcam::CodeVerdict judgeWebcamCode(const std::string& cameraID, const std::string& code) {
  const Sighting sighting = SightCode(cameraID, code);
  return webcam::CodeVerdict{sighting.report, sighting.act};
}

}  // namespace

Seams DefaultSeams() {
  Seams defaults;
  defaults.updateThumbnail = capture::UpdateThumbnailFromYUV;
  return defaults;
}

void SetSeams(Seams replacement) { seams.Set(std::move(replacement)); }

Seams currentSeams() { return seams.Get(); }

void Init() {
  ws::HandleFunc("camera/qr/sub", handlerQRSub);
  ws::HandleFunc("camera/qr/unsub", handlerQRUnsub);
  capture::QRFrameHook = ScanFrame;
  // The worker's uploaded pictures are read and judged by the same code
  // reading as the capture's pictures.
  webcam::ReadFrameCodeHook = readWebcamPicture;
  webcam::JudgeFrameCodeHook = judgeWebcamCode;
  webcam::BroadcastQRHook = BroadcastQR;
}

}  // namespace qr
