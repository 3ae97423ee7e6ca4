/*
 * Fakes the object storage of proof videos on a FakeCloud. Presign hands out an address carrying a
 * random per-key signature, and the PUT and GET routes accept a request only when that signature
 * matches the one stored for the key. Objects and signatures live in two maps under one mutex. Put
 * and Object let tests reach the objects directly, without a signature. Errors are XML bodies,
 * while the control route lists the stored keys with their sizes as JSON.
 */
#include "fakes/cloud_store.h"

#include "base/crypto.h"
#include "fakes/cloud.h"
#include "net/url.h"

namespace fakes {

namespace {

constexpr const char* kSignatureKey = "X-Kivandor-Signature";

void writeXMLError(net::ResponseWriter& w, int status, const std::string& code, const std::string& message) {
  w.Header().Set("Content-Type", "application/xml");
  w.WriteHeader(status);
  w.Write(R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n<Error><Code>" + code + "</Code><Message>" + message +
          "</Message></Error>");
}

}  // namespace

ObjectStore::ObjectStore(FakeCloud& cloud) : cloud_(cloud) {
  const std::string pattern = std::string("/") + kBucket + "/*";
  // The key of a request with a valid signature, or "" after answering 403.
  auto signedKey = [this](net::ResponseWriter& w, net::Request& r) -> std::string {
    const auto segments = PathSegments(r);
    const std::string key = segments.size() == 2 ? segments[1] : "";
    std::lock_guard lock(mu_);
    const auto it = signatures_.find(key);
    if (key.empty() || it == signatures_.end() || r.query(kSignatureKey) != it->second) {
      writeXMLError(w, 403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the signature you provided.");
      return "";
    }
    return key;
  };
  cloud.Route("PUT", pattern, [this, signedKey](net::ResponseWriter& w, net::Request& r) {
    const std::string key = signedKey(w, r);
    if (key.empty()) return;
    const std::string& body = r.body();
    {
      // The body is copied into the map under the lock. The ETag is computed afterwards from the
      // request's own body.
      std::lock_guard lock(mu_);
      objects_[key] = body;
    }
    // The ETag is the first 32 hex digits of the body's SHA-256, in quotes, so equal bodies always
    // get the same ETag.
    w.Header().Set("ETag", "\"" + base::HexEncode(base::Sha256(body)).substr(0, 32) + "\"");
    w.WriteHeader(200);
  });
  cloud.Route("GET", pattern, [this, signedKey](net::ResponseWriter& w, net::Request& r) {
    const std::string key = signedKey(w, r);
    if (key.empty()) return;
    auto object = Object(key);
    if (!object) return writeXMLError(w, 404, "NoSuchKey", "The specified key does not exist.");
    w.Header().Set("Content-Type", "video/mp4");
    w.WriteHeader(200);
    w.Write(*object);
  });
  cloud.ControlRoute("GET", "/_fake/store/objects", [this](net::ResponseWriter& w, net::Request&) {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lock(mu_);
    for (const auto& [key, bytes] : objects_) list.push_back({{"key", key}, {"size", bytes.size()}});
    WriteJSON(w, 200, list);
  });
}

std::string ObjectStore::Presign(const std::string& key) {
  std::string signature;
  {
    std::lock_guard lock(mu_);
    auto& stored = signatures_[key];
    // The signature is made once per key and then reused. Presigning the same key twice therefore
    // gives the same address, and links handed out earlier stay valid.
    if (stored.empty()) stored = base::HexEncode(*base::RandomBytes(16));
    signature = stored;
  }
  // The expiry is a fixed 900 in the query, and neither route checks it.
  return cloud_.storeURL() + "/" + kBucket + "/" + net::PathSegmentEscape(key) + "?" +
         net::EncodeQuery({{"X-Kivandor-Expires", "900"}, {kSignatureKey, signature}});
}

std::optional<std::string> ObjectStore::Object(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void ObjectStore::Put(const std::string& key, std::string bytes) {
  std::lock_guard lock(mu_);
  objects_[key] = std::move(bytes);
}

}  // namespace fakes
