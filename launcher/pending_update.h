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

struct ReleaseAsset {
  std::string url;
  std::string sha256;
};

struct Release {
  std::string version;
  std::map<std::string, ReleaseAsset> platforms;
  std::string url;     // of the platform asked for
  std::string sha256;  // of the platform asked for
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
