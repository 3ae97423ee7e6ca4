#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fakes/download_server.h"
#include "fakes/tls_front.h"
#include "support/test_ca.h"

namespace fakes {

// The maker's download server as the update and the launcher see it: the
// release manifest of the stable channel and the update archives, over
// plain HTTP on one loopback port and over HTTPS (certificates of the test
// CA) on another. Paths nothing was added for are answered 404.
class ReleaseServer {
 public:
  static constexpr const char* kManifestPath = "/channels/stable.json";

  // httpsPort 0 takes a free port.
  explicit ReleaseServer(const testsupport::TestCA& ca, uint16_t httpsPort = 0);

  // The manifest's text; served until replaced.
  void SetManifest(const std::string& json);
  void Add(const std::string& path, ServedFile file) { files_.Add(path, std::move(file)); }

  std::string httpURL(const std::string& path) const { return files_.url(path); }
  std::string httpsURL(const std::string& path) const;
  int requests(const std::string& path) const { return files_.requests(path); }
  std::string lastUserAgent() const { return files_.lastUserAgent(); }

 private:
  FakeDownloadServer files_;
  std::unique_ptr<TlsFront> tls_;
};

// A manifest with one platform entry, as the maker publishes it:
// {"version":"…","platforms":{"<platform>":{"url":"…","sha256":"…","installer":"…"}}}
std::string ReleaseManifest(const std::string& version, const std::string& platform, const std::string& url,
                            const std::string& sha256);

}  // namespace fakes
