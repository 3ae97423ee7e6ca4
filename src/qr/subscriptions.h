#pragma once

// Hub clients that watch a camera's readings: "camera/qr/sub" and
// "camera/qr/unsub" with the camera id as value, and "camera/qr/data" sent to
// the camera's subscribers for each reading.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/camera.h"

namespace ws {
class Transport;
struct Message;
}  // namespace ws

namespace qr {

// A client watches at most this many cameras; further subscriptions are
// ignored (the table must not grow without bound on one client's word).
inline constexpr size_t kMaxCamerasPerClient = 256;
// Readings waiting for one slow client; the oldest is dropped beyond this.
inline constexpr size_t kMaxPendingPerClient = 64;

// "camera/qr/sub": a non-empty string value subscribes the client to that
// camera until "camera/qr/unsub" or until its connection closes. Any other
// value is ignored. Never an error.
base::Status handlerQRSub(const std::shared_ptr<ws::Transport>& client, const ws::Message& message);
// "camera/qr/unsub": the client stops watching the camera. Never an error.
base::Status handlerQRUnsub(const std::shared_ptr<ws::Transport>& client, const ws::Message& message);

// Sends one reading to the camera's subscribers as "camera/qr/data"
// {cameraId, cameraName, code, points, roi}: the points divided by the
// picture's width and height, the station's region or null. Returns at once:
// each client gets its messages in order from a task of its own, so a slow or
// stuck client delays nobody else and never the reading.
void BroadcastQR(const std::string& cameraID, const std::string& cameraName, const std::string& code,
                 const std::vector<models::Point>& points, const std::optional<models::ROI>& roi, int width,
                 int height);

// How many clients watch the camera.
size_t qrSubscriberCount(const std::string& cameraID);

}  // namespace qr
