#pragma once

// The object storage of proof videos, on an HTTPS origin of its own
// (FakeCloud::storeURL()). Objects are written and read only through
// presigned addresses that the cloud API hands out:
//
//   PUT /kivandor-proofs/<key>?X-Kivandor-Expires=900&X-Kivandor-Signature=S
//       stores the body; 200 with an ETag. A missing or wrong signature is
//       answered 403 with an XML error body, as object stores do.
//   GET the same: the object, Content-Type video/mp4; 404 when missing.
//
// Control route: GET /_fake/store/objects -> [{"key","size"}].

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace fakes {

class FakeCloud;

class ObjectStore {
 public:
  static constexpr const char* kBucket = "kivandor-proofs";

  explicit ObjectStore(FakeCloud& cloud);  // registers its routes

  // A presigned address of the object (for PUT and GET).
  std::string Presign(const std::string& key);
  std::optional<std::string> Object(const std::string& key) const;
  // Stores an object as if it had been PUT.
  void Put(const std::string& key, std::string bytes);

 private:
  FakeCloud& cloud_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> signatures_;  // key -> signature
  std::map<std::string, std::string> objects_;
};

}  // namespace fakes
