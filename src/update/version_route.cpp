#include <chrono>
#include <memory>
#include <string>

#include "api/api.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "update/local_version.h"
#include "update/release_manifest.h"
#include "update/routes.h"

namespace update {

namespace {

constexpr const char* kVersionCacheKey = "api_version_data";
constexpr auto kVersionCacheLife = std::chrono::hours(1);
constexpr auto kManifestTimeout = std::chrono::seconds(5);

struct VersionData {
  std::string local;
  std::string remote;
  bool update = false;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("local", &VersionData::local), api::field("remote", &VersionData::remote),
                      api::field("update", &VersionData::update)};
  }
};

}  // namespace

void versionHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string local = localVersion();
  if (r.query("local") == "true") {
    api::Success(w, api::Json{{"local", local}});
    return;
  }
  if (auto cached = cache::AppCache().Get<VersionData>(kVersionCacheKey)) {
    api::Success(w, *cached);
    return;
  }
  // A manifest that cannot be read is remembered as "unknown" for the hour
  // too, so that an offline station does not ask at every call.
  auto manifest = loadReleaseManifest(kManifestTimeout);
  auto data = std::make_shared<VersionData>();
  data->local = local;
  data->remote = manifest ? std::string(base::TrimSpace(manifest->version)) : "unknown";
  // An older release is no update for this installation.
  data->update = local != data->remote && data->remote != "unknown" && !IsOlderVersion(data->remote, local);
  cache::AppCache().Set(kVersionCacheKey, data, kVersionCacheLife);
  api::Success(w, *data);
}

}  // namespace update
