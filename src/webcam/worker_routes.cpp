/*
 * Serves the worker page and its status, and registers the chunk and QR upload routes. The page
 * and status handlers answer only loopback peers. The page handler checks the peer first (403) and
 * the token second (401), then returns the embedded template with the token inserted, with headers
 * that forbid caching and limit what the page may load. The status handler reports availability,
 * whether the engine streams directly, the known camera ids and the protocol version. The address,
 * token and camera-id checks are exported for the upload handlers.
 */
#include "webcam/worker_routes.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <regex>

#include "api/api.h"
#include "base/strings.h"
#include "store/webcam_engine.h"
#include "webcam/engine.h"
#include "webcam/supervisor.h"
#include "webcam/worker_page_file.h"

namespace webcam {

namespace {

constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'unsafe-inline'; connect-src 'self' ws://127.0.0.1:1984 ws://localhost:1984; "
    "img-src 'self' blob: data:; media-src blob:";

std::string_view hostPart(std::string_view address) {
  if (address.starts_with("[")) {
    const size_t end = address.find(']');
    return end == std::string_view::npos ? address.substr(1) : address.substr(1, end - 1);
  }
  // One colon: "host:port"; none or several: an address without port.
  const size_t colon = address.find(':');
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);
  }
  return address;
}

struct WorkerStatus {
  bool available = false;
  bool directStreaming = false;
  int protocolVersion = kWorkerProtocolVersion;
  std::vector<std::string> cameraIds;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("available", &WorkerStatus::available),
                      api::field("directStreaming", &WorkerStatus::directStreaming),
                      api::field("protocolVersion", &WorkerStatus::protocolVersion),
                      api::field("cameraIds", &WorkerStatus::cameraIds)};
  }
};

}  // namespace

bool isLoopbackAddress(std::string_view remoteAddr) {
  const std::string host(hostPart(remoteAddr));
  unsigned char v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  // Text that parses as neither family, such as "localhost", is not loopback.
  if (::inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 16, kLoopback6)) return true;
  // An IPv6 address counts when it equals kLoopback6, or when its first twelve bytes match
  // kMapped4 and its thirteenth byte is 127.
  return std::equal(v6, v6 + 12, kMapped4) && v6[12] == 127;
}

bool isLoopbackRequest(const net::Request& r) { return isLoopbackAddress(r.remoteAddr); }

bool hasWorkerToken(const net::Request& r) {
  const std::string given = r.query("token");
  const std::string token = WorkerToken();
  // An empty server token rejects every request. The length is checked first because CRYPTO_memcmp
  // compares a fixed count, and its running time does not depend on where the first differing byte
  // is.
  return !token.empty() && given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string uploadCameraID(const net::Request& r) {
  static const std::regex kCameraID("^[A-Za-z0-9_.-]+$");
  // " cam-1 " gives "cam-1", while "a/b" or an empty value gives "", since the pattern needs at
  // least one allowed character.
  std::string id(base::TrimSpace(r.query("cameraId")));
  return std::regex_match(id, kCameraID) ? id : std::string();
}

std::string workerPage(const std::string& token) {
  const std::string_view page = workerPageTemplate();
  // Only the first "%s" is replaced, and a template without one is served unchanged.
  const size_t at = page.find("%s");
  if (at == std::string_view::npos) return std::string(page);
  std::string out;
  out.reserve(page.size() + token.size() + 2);
  // The token is written as a JSON string, quotes included, so abc becomes "abc"; the reserve
  // covers those two quotes.
  out.append(page.substr(0, at)).append(api::EncodeJSON(api::Json(token))).append(page.substr(at + 2));
  return out;
}

void webcamWorkerPageHandler(net::ResponseWriter& w, net::Request& r) {
  // The peer is checked before the token, so a remote client gets 403 whatever token it sends.
  if (!isLoopbackRequest(r)) return net::WriteError(w, "webcam worker is only available on localhost", 403);
  if (!hasWorkerToken(r)) return net::WriteError(w, "invalid webcam worker token", 401);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The page carries the token, so it is kept out of caches.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Security-Policy", kPagePolicy);
  w.Write(workerPage(WorkerToken()));
}

void webcamWorkerStatusHandler(net::ResponseWriter& w, net::Request& r) {
  if (!isLoopbackRequest(r)) return net::WriteError(w, "localhost only", 403);
  WorkerStatus status;
  status.available = WorkerAvailable();
  status.directStreaming = store::configuredWebcamEngine() == store::kWebcamEngineWebview2;
  status.cameraIds = WorkerCameraIDs();
  api::Success(w, status);
}

void registerWorkerRoutes() {
  api::HandleFunc("internal/webcam-worker", webcamWorkerPageHandler);
  api::HandleFunc("api/internal/webcam-worker/status", webcamWorkerStatusHandler);
  // Chunks are the capture history itself: a browser busy with several
  // cameras may send one slowly, and a chunk cut off is footage lost.
  api::HandleFunc("api/internal/webcam-worker/chunk", webcamChunkHandler, {.liveBody = true});
  api::HandleFunc("api/internal/webcam-worker/qr-frame", webcamQRFrameHandler);
}

}  // namespace webcam
