/*
 * Puts a TLS front, carrying the test CA's certificate and key, before a FakeDownloadServer, so
 * the same files answer over plain HTTP and over HTTPS; the manifest is simply another served
 * file.
 */
#include "fakes/release_server.h"

#include <nlohmann/json.hpp>

namespace fakes {

// files_ is declared before tls_, so it is already listening when its port is handed to the
// TlsFront.
ReleaseServer::ReleaseServer(const testsupport::TestCA& ca, uint16_t httpsPort)
    : tls_(std::make_unique<TlsFront>(ca.certFile.string(), ca.keyFile.string(), static_cast<uint16_t>(files_.port()),
                                      httpsPort)) {}

void ReleaseServer::SetManifest(const std::string& json) {
  ServedFile file;
  file.body = json;
  files_.Add(kManifestPath, std::move(file));
}

std::string ReleaseServer::httpsURL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_->port()) + path;
}

std::string ReleaseManifest(const std::string& version, const std::string& platform, const std::string& url,
                            const std::string& sha256) {
  nlohmann::ordered_json manifest;
  manifest["version"] = version;
  manifest["platforms"][platform] = {{"url", url}, {"sha256", sha256}, {"installer", url + ".installer"}};
  return manifest.dump();
}

}  // namespace fakes
