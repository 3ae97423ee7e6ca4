#pragma once

// Installing an update that the service downloaded and checked: the archive
// is checked once more against the release manifest, the running programs
// are ended, the archive is unpacked over the installation and the new
// version recorded in "version.txt".

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/error.h"

namespace launcher {

// The members of the release manifest that the launcher reads.
struct releaseAsset {
  std::string URL;     // "url", read but not used
  std::string SHA256;  // "sha256"
};
struct releaseManifest {
  std::string Version;                            // "version"
  std::map<std::string, releaseAsset> Platforms;  // "platforms"
};

// A manifest read for one platform: its version, every platform's entry,
// and the platform's own address and digest.
struct Release {
  std::string version;
  std::map<std::string, releaseAsset> platforms;
  std::string url;
  std::string sha256;
};

// Reads the manifest (GET, 20 seconds for the whole exchange, no header of
// our own) and takes the platform's entry. Errors: "release manifest
// returned 404 Not Found", "invalid linux release manifest" (no entry, no
// version, or a digest that is not 64 characters long), "invalid update
// checksum" (64 characters that are not all hexadecimal digits).
base::Result<Release> loadRelease(const std::string& manifestURL, const std::string& platform);

struct PendingUpdate {
  std::string platform;
  std::string archivePath;
  std::string installFolder;
  std::string manifestURL;
  std::function<void()> stopPrograms;
  // Between ending the programs and writing the first file.
  std::chrono::milliseconds settle{2000};
};

// Does nothing without an archive. Otherwise, in this order, the first
// failure ending it: read the manifest (on failure the archive stays);
// compare the digests (on a mismatch the archive is deleted: "update
// checksum mismatch"); stop the programs; wait; unpack (a failure leaves
// the archive and what was already written); write "version.txt" (mode
// 0644, exactly the manifest's version); delete the archive.
base::Status applyPendingUpdate(const PendingUpdate& update);

}  // namespace launcher
