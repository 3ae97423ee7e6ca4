#pragma once

// Code reading from camera pictures: the readers (qr/reader.h), the scan of
// the capture's pictures and of the webcam worker's uploads
// (qr/scan_loop.h), and the hub subscriptions to what was read
// (qr/subscriptions.h).

namespace qr {

// Registers the hub messages "camera/qr/sub" and "camera/qr/unsub" and
// installs the scan of the capture's code-reading pictures (capture's
// QRFrameHook) and the reading and judging of the webcam worker's pictures
// (webcam's code hooks). Called once by the camera module's start-up, before
// the service serves and before any capture starts.
void Init();

}  // namespace qr
