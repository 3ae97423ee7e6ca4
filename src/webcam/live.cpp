/*
 * Relays WebRTC signalling between viewer connections and the worker page, with a table that ties
 * each viewer id to the connection that owns it. Offers and early candidates come from viewers and
 * are checked against that ownership and a per-connection cap before anything is forwarded.
 * Answers, candidates and errors from the worker are accepted only from the worker transport and
 * are routed to a viewer by its id. Closing a viewer or losing its connection clears the table
 * first, then tells the worker. The lock is released before any connection is written.
 */
#include "webcam/live.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "api/json.h"
#include "app/log.h"
#include "base/strings.h"
#include "base/throttle.h"
#include "webcam/supervisor.h"
#include "ws/ws.h"

namespace webcam {

namespace {

// Candidates a viewer sent for a viewer id before its offer was handled (the
// hub handles each message in a task of its own, so they can overtake it).
struct EarlyCandidates {
  // The connection that sent the first candidate for this id. Only that connection may add more
  // candidates or carry them over with its offer.
  std::shared_ptr<ws::Transport> owner;
  // Holds at most kMaxEarlyCandidates signals; later ones are dropped without an error.
  std::vector<webcamLiveSignal> signals;
};

// The viewer table. Never held while a connection is written to or the
// supervisor is called.
std::mutex viewersMu;
struct Viewers {
  std::map<std::string, std::shared_ptr<ws::Transport>> byID;
  std::map<std::string, EarlyCandidates> early;
};
Viewers& viewers() {
  // Allocated once and never destroyed.
  static auto& table = *new Viewers();
  return table;
}

// Counts offered and early ids together against kMaxViewersPerConnection. The caller must hold
// viewersMu; the cost grows with the whole table.
size_t idsOfLocked(const std::shared_ptr<ws::Transport>& transport) {
  size_t count = 0;
  for (const auto& [id, owner] : viewers().byID) count += owner == transport;
  for (const auto& [id, held] : viewers().early) count += held.owner == transport;
  return count;
}

void watchViewerClose(const std::shared_ptr<ws::Transport>& transport) {
  onTransportClose(transport, "webcam-live/close", removeWebcamLiveTransport);
}

// A viewer names itself: its id is logged up to this much.
constexpr size_t kMaxLoggedViewerIDBytes = 64;

// Offers come from any hub client, as often as it likes: per camera, the
// first few lines of an interval are written and the rest only counted.
base::Throttle& offerLines() {
  static auto& throttle = *new base::Throttle(ws::kLogLineInterval, 64, ws::kLogLinesPerInterval);
  return throttle;
}

base::Status decode(const ws::Message& message, webcamLiveSignal& signal) { return message.Unmarshal(signal); }

base::Status sendToWorker(const std::string& type, const webcamLiveSignal& signal) {
  return SendSignal(type, api::ToJSON(signal));
}

base::Status handleWebcamLiveOffer(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  webcamLiveSignal signal;
  if (auto decoded = decode(message, signal); !decoded) return decoded;
  if (signal.cameraId.empty() || signal.viewerId.empty() || signal.sdp.empty()) {
    return base::Fail("invalid webcam live offer");
  }
  // The viewer gets a "webcam-live/error" echoing its signal while the handler reports success,
  // and no viewer id is recorded.
  if (!WorkerCameraState(signal.cameraId)) {
    transport->Write(ws::Message{"webcam-live/error", api::ToJSON(signal)});
    return base::Ok();
  }
  std::vector<webcamLiveSignal> held;
  {
    std::lock_guard lock(viewersMu);
    Viewers& v = viewers();
    auto current = v.byID.find(signal.viewerId);
    auto early = v.early.find(signal.viewerId);
    // An id this connection already owns does not count as new. For example, a connection owning
    // 32 ids can re-offer one of them, but a 33rd new id fails.
    const bool known = (current != v.byID.end() && current->second == transport) ||
                       (early != v.early.end() && early->second.owner == transport);
    if (!known && idsOfLocked(transport) >= kMaxViewersPerConnection) {
      return base::Fail("too many webcam live viewers");
    }
    v.byID[signal.viewerId] = transport;
    // The early entry is erased whoever owns it, and only this connection's own held candidates
    // are carried over.
    if (early != v.early.end()) {
      if (early->second.owner == transport) held = std::move(early->second.signals);
      v.early.erase(early);
    }
  }
  watchViewerClose(transport);
  // unwritten counts the offers for this camera that were not logged since the last line that was
  // written.
  if (uint64_t unwritten = 0; offerLines().Allow(signal.cameraId, std::chrono::steady_clock::now(), &unwritten)) {
    app::Event line = app::Log().Info();
    line.Str("cameraID", signal.cameraId).Str("viewerID", base::Shorten(signal.viewerId, kMaxLoggedViewerIDBytes));
    if (unwritten > 0) line.Uint("notLoggedBefore", unwritten);
    line.Msg("[webcam-live] Forwarding WebRTC offer to WebView2 worker");
  }
  // The offer goes before its held candidates so the worker has the offer first. If this send
  // fails, the held candidates are discarded while the id stays in the table.
  if (auto sent = sendToWorker("webcam-live/offer", signal); !sent) return sent;
  // Errors from sending held candidates are ignored.
  for (const auto& candidate : held) (void)sendToWorker("webcam-live/candidate", candidate);
  return base::Ok();
}

base::Status handleWebcamLiveAnswer(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  webcamLiveSignal signal;
  if (auto decoded = decode(message, signal); !decoded) return decoded;
  // Only the worker may answer; anything else is rejected before the viewer is looked up.
  if (!IsWorkerTransport(transport)) return base::Fail("webcam live answer from unknown transport");
  app::Log().Info().Str("cameraID", signal.cameraId).Str("viewerID", signal.viewerId)
      .Msg("[webcam-live] WebView2 worker answered viewer");
  return writeWebcamLiveViewer(signal.viewerId, "webcam-live/answer", signal);
}

// From a viewer: relayed only for its own viewer ids; one that has no offer
// yet is held back until the offer comes.
base::Status relayViewerCandidate(const std::shared_ptr<ws::Transport>& transport, const webcamLiveSignal& signal) {
  bool offered = false;
  {
    std::lock_guard lock(viewersMu);
    Viewers& v = viewers();
    auto current = v.byID.find(signal.viewerId);
    if (current != v.byID.end()) {
      if (current->second != transport) return base::Fail("unknown webcam live viewer");
      offered = true;
    } else {
      auto early = v.early.find(signal.viewerId);
      if (early == v.early.end()) {
        // The cap is checked only when a new early entry is created, not for each candidate added
        // to an existing one.
        if (idsOfLocked(transport) >= kMaxViewersPerConnection) return base::Fail("too many webcam live viewers");
        early = v.early.emplace(signal.viewerId, EarlyCandidates{transport, {}}).first;
      }
      if (early->second.owner != transport) return base::Fail("unknown webcam live viewer");
      if (early->second.signals.size() < kMaxEarlyCandidates) early->second.signals.push_back(signal);
    }
  }
  // Sent after the lock is released, as the table comment requires.
  if (offered) return sendToWorker("webcam-live/candidate", signal);
  watchViewerClose(transport);
  return base::Ok();
}

base::Status handleWebcamLiveCandidate(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  webcamLiveSignal signal;
  if (auto decoded = decode(message, signal); !decoded) return decoded;
  // The sending transport decides the direction: from the worker the message goes to a viewer,
  // otherwise it goes to the worker.
  if (IsWorkerTransport(transport)) return writeWebcamLiveViewer(signal.viewerId, "webcam-live/candidate", signal);
  return relayViewerCandidate(transport, signal);
}

base::Status handleWebcamLiveClose(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  webcamLiveSignal signal;
  if (auto decoded = decode(message, signal); !decoded) return decoded;
  bool owned = false;
  {
    std::lock_guard lock(viewersMu);
    Viewers& v = viewers();
    auto current = v.byID.find(signal.viewerId);
    if (current != v.byID.end() && current->second == transport) {
      v.byID.erase(current);
      owned = true;
    }
    // Early candidates are discarded too, but the worker is told only about an id that had reached
    // it through an offer.
    auto early = v.early.find(signal.viewerId);
    if (early != v.early.end() && early->second.owner == transport) v.early.erase(early);
  }
  // Another connection's viewer is not closed from here.
  if (!owned) return base::Ok();
  return sendToWorker("webcam-live/close", signal);
}

base::Status handleWebcamLiveError(const std::shared_ptr<ws::Transport>& transport, const ws::Message& message) {
  webcamLiveSignal signal;
  if (auto decoded = decode(message, signal); !decoded) return decoded;
  if (!IsWorkerTransport(transport)) return base::Fail("webcam live error from unknown transport");
  return writeWebcamLiveViewer(signal.viewerId, "webcam-live/error", signal);
}

}  // namespace

// The transport is copied under the lock and written after the lock is released, so a slow viewer
// never blocks the table.
base::Status writeWebcamLiveViewer(const std::string& viewerID, const std::string& type, const webcamLiveSignal& signal) {
  std::shared_ptr<ws::Transport> viewer;
  {
    std::lock_guard lock(viewersMu);
    auto it = viewers().byID.find(viewerID);
    if (it == viewers().byID.end()) return base::Fail("webcam live viewer disconnected");
    viewer = it->second;
  }
  viewer->Write(ws::Message{type, api::ToJSON(signal)});
  return base::Ok();
}

// Ids are collected under the lock and the close messages are sent after it is released; send
// errors are ignored.
void removeWebcamLiveTransport(const std::shared_ptr<ws::Transport>& transport) {
  std::vector<std::string> closed;
  {
    std::lock_guard lock(viewersMu);
    Viewers& v = viewers();
    for (auto it = v.byID.begin(); it != v.byID.end();) {
      if (it->second == transport) {
        closed.push_back(it->first);
        it = v.byID.erase(it);
      } else {
        ++it;
      }
    }
    // Early entries are dropped silently because the worker never saw their offers.
    std::erase_if(v.early, [&](const auto& entry) { return entry.second.owner == transport; });
  }
  for (const auto& id : closed) {
    webcamLiveSignal signal;
    signal.viewerId = id;
    (void)sendToWorker("webcam-live/close", signal);
  }
}

void registerLiveHandlers() {
  ws::HandleFunc("webcam-live/offer", handleWebcamLiveOffer);
  ws::HandleFunc("webcam-live/answer", handleWebcamLiveAnswer);
  ws::HandleFunc("webcam-live/candidate", handleWebcamLiveCandidate);
  ws::HandleFunc("webcam-live/close", handleWebcamLiveClose);
  ws::HandleFunc("webcam-live/error", handleWebcamLiveError);
}

}  // namespace webcam
