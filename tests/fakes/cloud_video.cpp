/*
 * Seeds proof videos into the fake cloud's API and object store, and can make object downloads
 * stall partway. Seed goes through the store's Put and the API's PutProofVideo. StallDownload adds
 * an exact route that writes the first bytes and then blocks on a condition variable. Release
 * wakes the stalls in progress by bumping a counter, while Close sets a flag that ends current and
 * later stalls; the destructor calls Close so that no handler is left waiting.
 */
#include "fakes/cloud_video.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "fakes/cloud.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_store.h"
#include "net/http.h"

namespace fakes {

namespace {

// A stall ends by itself at the latest after this, so that no test can hang
// on it.
constexpr auto kLongestStall = std::chrono::seconds(120);

// A path that cannot be read gives an empty result, and Seed then stores no object.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

ProofVideoStandIn::ProofVideoStandIn(FakeCloud& cloud) : cloud_(cloud) {
  cloud.ControlRoute("POST", "/_fake/video/proofs", [this](net::ResponseWriter& w, net::Request& r) {
    const auto body = nlohmann::json::parse(r.body(), nullptr, false);
    if (!body.is_object() || !body.contains("record")) return WriteJSON(w, 400, {{"error", "record needed"}});
    Seed(body["record"], body.contains("file") ? readFile(body.value("file", "")) : "");
    WriteJSON(w, 200, nlohmann::json::object());
  });
  cloud.ControlRoute("POST", "/_fake/video/stall", [this](net::ResponseWriter& w, net::Request& r) {
    // Prefixing "0" lets a missing bytes parameter parse as 0; bytes=512 becomes "0512", which is
    // 512.
    StallDownload(r.query("proofId"), std::stoul("0" + r.query("bytes")));
    WriteJSON(w, 200, nlohmann::json::object());
  });
}

ProofVideoStandIn::~ProofVideoStandIn() { Close(); }

void ProofVideoStandIn::Seed(const nlohmann::json& record, const std::string& video) {
  const std::string proofId = record.value("proofId", "");
  if (!video.empty()) cloud_.store().Put(proofId + ".mp4", video);
  cloud_.api().PutProofVideo(record);
}

void ProofVideoStandIn::StallDownload(const std::string& proofId, size_t bytesFirst) {
  const std::string key = proofId + ".mp4";
  // An exact path goes before the store's own pattern.
  cloud_.Route("GET", std::string("/") + ObjectStore::kBucket + "/" + key,
               [this, key, bytesFirst](net::ResponseWriter& w, net::Request&) {
                 const std::string object = cloud_.store().Object(key).value_or("");
                 w.Header().Set("Content-Type", "video/mp4");
                 // Content-Length announces the full object while only the first bytesFirst bytes
                 // are written, so the client sees a body that stops short. substr clamps when
                 // bytesFirst exceeds the size.
                 w.Header().Set("Content-Length", std::to_string(object.size()));
                 w.WriteHeader(200);
                 w.Write(object.substr(0, bytesFirst));
                 w.Flush();
                 std::unique_lock lock(mu_);
                 // The handler records the release count on entry and waits for it to change, so a
                 // Release that came before this point does not end a stall that starts later. The
                 // wait is capped at kLongestStall.
                 const uint64_t seen = releases_;
                 released_.wait_for(lock, kLongestStall, [&] { return closing_ || releases_ != seen; });
               });
}

void ProofVideoStandIn::Release() {
  std::lock_guard lock(mu_);
  ++releases_;
  released_.notify_all();
}

void ProofVideoStandIn::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  released_.notify_all();
}

}  // namespace fakes
