/*
 * Installs a downloaded update archive once a release manifest vouches for it. applyPendingUpdate
 * returns at once when there is no archive. Otherwise loadRelease fetches the manifest,
 * decodeRelease reads it, and the archive's SHA-256 must match this platform's entry before the
 * running programs are stopped. The archive is then unpacked into the install folder, version.txt
 * gets the manifest's version, and the archive is removed. Each failing step returns its error to
 * the caller.
 */
#include "launcher/pending_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "archive/release_manifest.h"
#include "archive/unpack.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/file_replace.h"
#include "base/strings.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(20);

// The members this program reads; other members are ignored, a member of
// the wrong type fails the decoding.
base::Result<releaseManifest> decodeRelease(const std::string& body) {
  // With no callback and exceptions off, malformed text gives a discarded value instead of
  // throwing.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("release manifest is not a JSON object");
  auto text = [](const nlohmann::json& object, const char* key, std::string& into) -> base::Status {
    const auto it = object.find(key);
    // A missing or null member leaves the target unchanged, empty by default; loadRelease then
    // rejects an empty version.
    if (it == object.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Failf("release manifest member {} is not a text", base::Quote(key));
    into = it->get<std::string>();
    return base::Ok();
  };
  releaseManifest manifest;
  if (auto read = text(doc, "version", manifest.Version); !read) return std::unexpected(read.error());
  const auto platforms = doc.find("platforms");
  // A manifest without platforms still decodes, but loadRelease then fails because the platform is
  // not found.
  if (platforms == doc.end() || platforms->is_null()) return manifest;
  if (!platforms->is_object()) return base::Fail("release manifest member \"platforms\" is not an object");
  for (const auto& [name, entry] : platforms->items()) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return base::Failf("release manifest entry {} is not an object", base::Quote(name));
    releaseAsset asset;
    if (auto read = text(entry, "url", asset.URL); !read) return std::unexpected(read.error());
    if (auto read = text(entry, "sha256", asset.SHA256); !read) return std::unexpected(read.error());
    manifest.Platforms[name] = std::move(asset);
  }
  return manifest;
}

}  // namespace

base::Result<Release> loadRelease(const std::string& manifestURL, const std::string& platform) {
  auto body = archive::FetchReleaseManifest(manifestURL, kManifestTimeout);
  if (!body) return std::unexpected(body.error());
  auto manifest = decodeRelease(*body);
  if (!manifest) return std::unexpected(manifest.error());
  const auto entry = manifest->Platforms.find(platform);
  // 64 characters is the hex form of a 32-byte SHA-256 digest; the hex check follows separately.
  if (entry == manifest->Platforms.end() || manifest->Version.empty() || entry->second.SHA256.size() != 64) {
    return base::Failf("invalid {} release manifest", platform);
  }
  if (!base::IsHexText(entry->second.SHA256)) return base::Fail("invalid update checksum");
  return Release{manifest->Version, manifest->Platforms, entry->second.URL, entry->second.SHA256};
}

base::Status applyPendingUpdate(const PendingUpdate& update) {
  struct stat info;
  // Only a missing archive means no update; any other stat error goes on to the manifest and
  // checksum steps.
  if (::stat(update.archivePath.c_str(), &info) != 0 && errno == ENOENT) return base::Ok();

  auto release = loadRelease(update.manifestURL, update.platform);
  if (!release) return std::unexpected(release.error());
  auto matches = base::FileSHA256Matches(update.archivePath, release->sha256);
  if (!matches || !*matches) {
    // An archive whose checksum fails or cannot be computed is deleted.
    std::remove(update.archivePath.c_str());
    return base::Fail("update checksum mismatch");
  }
  // Programs are stopped and given update.settle before their files are unpacked over.
  if (update.stopPrograms) update.stopPrograms();
  std::this_thread::sleep_for(update.settle);

  const archive::TreeUnpack unpack{.archivePath = update.archivePath, .folder = update.installFolder};
  if (auto unpacked = archive::UnpackTree(unpack); !unpacked) return unpacked;
  const std::string versionFile = (fs::path(update.installFolder) / "version.txt").string();
  // The version file is written only after the unpack succeeded.
  if (auto written = base::ReplaceFileContent(versionFile, release->version, 0644); !written) return written;
  // The archive is removed last, so any earlier failure leaves it in place.
  if (std::remove(update.archivePath.c_str()) != 0) {
    return base::Failf("remove {}: {}", update.archivePath, std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace launcher
