#pragma once

// The live-view relay: WebRTC signalling between viewers (pages of the web
// interface) and the worker page, over the hub. A viewer id belongs to the
// connection that made its offer; only that connection may send candidates
// for it or close it.

#include <memory>
#include <string>
#include <tuple>

#include "api/fields.h"
#include "base/error.h"

namespace ws {
class Transport;
}

namespace webcam {

// The value of every "webcam-live/..." message.
struct webcamLiveSignal {
  std::string cameraId;
  std::string viewerId;
  std::string sdp;
  std::string candidate;
  std::string error;

  static constexpr auto jsonFields() {
    using S = webcamLiveSignal;
    return std::tuple{api::field("cameraId", &S::cameraId), api::field("viewerId", &S::viewerId),
                      api::field("sdp", &S::sdp, api::kOmitEmpty), api::field("candidate", &S::candidate, api::kOmitEmpty),
                      api::field("error", &S::error, api::kOmitEmpty)};
  }
};

// At most this many viewer ids (with offers or early candidates) per
// connection, and this many candidates held back per viewer id before its
// offer arrived.
inline constexpr size_t kMaxViewersPerConnection = 32;
inline constexpr size_t kMaxEarlyCandidates = 64;

// Registers the five "webcam-live/..." message types on the hub.
void registerLiveHandlers();

// Writes one message to a viewer; "webcam live viewer disconnected" when the
// viewer id is not in the table.
base::Status writeWebcamLiveViewer(const std::string& viewerID, const std::string& type, const webcamLiveSignal& signal);
// Forgets a closed viewer connection and closes its viewers in the worker.
void removeWebcamLiveTransport(const std::shared_ptr<ws::Transport>& transport);

}  // namespace webcam
