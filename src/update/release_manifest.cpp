/*
 * Locates, fetches and decodes the release manifest, checks one platform's download entry and
 * compares dotted versions. A caller runs loadReleaseManifest and then updateAssetForPlatform on
 * its result. versionNumbers is the shared parser: IsOlderVersion reads both sides with it and
 * pads the shorter list with zeros.
 */
#include "update/release_manifest.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "api/json.h"
#include "archive/release_manifest.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/strings.h"
#include "net/url.h"

namespace update {

namespace {

// Example: " v1.10.2-rc" is trimmed, loses its "v" and yields [1, 10, 2], stopping at "-"; "1."
// yields [1] because no digit follows the dot; text not starting with a digit yields nullopt.
std::optional<std::vector<long long>> versionNumbers(std::string_view version) {
  version = base::TrimSpace(version);
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  std::vector<long long> numbers;
  size_t at = 0;
  while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at]))) {
    long long number = 0;
    // A component stops growing once it reaches 1,000,000,000, which keeps it far from overflow;
    // the next digit is not a dot, so reading ends there, e.g. "12345678901.2" gives [1234567890].
    while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at])) && number < 1'000'000'000) {
      number = number * 10 + (version[at++] - '0');
    }
    numbers.push_back(number);
    if (at + 1 >= version.size() || version[at] != '.' || !std::isdigit(static_cast<unsigned char>(version[at + 1]))) {
      break;
    }
    ++at;
  }
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

}  // namespace

std::string releaseManifestURL() {
  const std::string trimmed(base::TrimSpace(base::Getenv("KIVANDOR_RELEASE_MANIFEST_URL")));
  return trimmed.empty() ? archive::kStableManifestURL : trimmed;
}

base::Result<releaseManifest> loadReleaseManifest(std::chrono::milliseconds timeout) {
  net::Header headers;
  headers.Set("User-Agent", "Kivandor-App");
  auto body = archive::FetchReleaseManifest(releaseManifestURL(), timeout, headers);
  if (!body) return std::unexpected(body.error());
  releaseManifest manifest;
  if (auto decoded = api::DecodeLenient(*body, manifest); !decoded) {
    return std::unexpected(base::Wrap("decode release manifest", decoded.error()));
  }
  if (manifest.version.empty()) return base::Fail("release manifest has no version");
  return manifest;
}

base::Result<releaseAsset> updateAssetForPlatform(const releaseManifest& manifest, const std::string& platform) {
  const auto entry = manifest.platforms.find(platform);
  // Entry, url and digest length are checked first, so a missing entry reports "no valid update"
  // rather than a checksum or URL error.
  if (entry == manifest.platforms.end() || entry->second.url.empty() || entry->second.sha256.size() != 64) {
    return base::Failf("release manifest has no valid {} update", platform);
  }
  const releaseAsset& asset = entry->second;
  if (!base::IsHexText(asset.sha256)) return base::Failf("release manifest has an invalid {} checksum", platform);
  auto parts = net::ParseAddress(asset.url);
  if (!parts || parts->scheme != "https" || parts->host.empty() || parts->hasUserinfo) {
    return base::Failf("release manifest has an invalid {} URL", platform);
  }
  return asset;
}

bool IsOlderVersion(const std::string& a, const std::string& b) {
  const auto first = versionNumbers(a);
  const auto second = versionNumbers(b);
  if (!first || !second) return false;
  // Missing components count as zero, so "1.2" and "1.2.0" are equal and neither is older; "1.9"
  // against "v1.10.2" differs at the second component, 9 < 10, so it is older.
  const size_t length = std::max(first->size(), second->size());
  for (size_t i = 0; i < length; ++i) {
    const long long x = i < first->size() ? (*first)[i] : 0;
    const long long y = i < second->size() ? (*second)[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace update
