#pragma once

// The release manifest of the stable channel, as both the service and the
// launcher fetch it: the maker's statement of the current version and of
// each platform's update archive with its SHA-256.

#include <chrono>
#include <string>

#include "base/error.h"
#include "net/header.h"

namespace archive {

// Where the maker publishes it (the launcher's address is a build setting
// with this default).
inline constexpr const char* kStableManifestURL = "https://download.kivandor.com/channels/stable.json";

// The manifest's text. The address must be https, or plain http to this
// machine (a local release server): the manifest decides what gets
// installed. Errors: `release manifest address "…" is not an https
// address`, the request's own, "release manifest returned 404 Not Found",
// "release manifest is larger than 1048576 bytes".
base::Result<std::string> FetchReleaseManifest(const std::string& url, std::chrono::milliseconds timeout,
                                               const net::Header& headers = {});

}  // namespace archive
