#pragma once

// The release manifest of the stable channel:
//   {"version": "1.4.0", "platforms": {"linux": {"url": "https://…", "sha256": "…", "installer": "…"}}}
// Members not listed here are ignored.

#include <chrono>
#include <map>
#include <string>
#include <tuple>

#include "api/fields.h"
#include "base/error.h"

namespace update {

struct releaseAsset {
  std::string url;
  std::string sha256;
  std::string installer;  // read, not used

  static constexpr auto jsonFields() {
    return std::tuple{api::field("url", &releaseAsset::url), api::field("sha256", &releaseAsset::sha256),
                      api::field("installer", &releaseAsset::installer)};
  }
};

struct releaseManifest {
  std::string version;
  std::map<std::string, releaseAsset> platforms;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("version", &releaseManifest::version),
                      api::field("platforms", &releaseManifest::platforms)};
  }
};

// "/channels/stable.json" on the maker's download server, or
// KIVANDOR_RELEASE_MANIFEST_URL (blanks around it removed) when that is not
// empty.
std::string releaseManifestURL();

// Reads the manifest with the given time limit (User-Agent "Kivandor-App").
// The address must be https (plain http only to this machine). Errors:
// "release manifest returned 404 Not Found", "decode release manifest: …",
// "release manifest has no version". The version comes back unchanged.
base::Result<releaseManifest> loadReleaseManifest(std::chrono::milliseconds timeout);

// The platform's entry, checked: "release manifest has no valid linux
// update" (no entry, no url, a digest that is not 64 characters long),
// "release manifest has an invalid linux checksum" (not hexadecimal),
// "release manifest has an invalid linux URL" (not an absolute https address
// with a host and without user information).
base::Result<releaseAsset> updateAssetForPlatform(const releaseManifest& manifest, const std::string& platform);

// Whether version a is older than b: both read as dotted numbers after an
// optional "v" ("v1.10.2" is newer than "1.9"); anything after the numbers
// does not count. Versions that do not both read so are never older.
bool IsOlderVersion(const std::string& a, const std::string& b);

}  // namespace update
