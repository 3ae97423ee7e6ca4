#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The user's folders, Linux forms of the usual per-user locations.
std::string HomeDir();              // $HOME, else the password database entry
std::string RoamingAppDataDir();    // $APPDATA, else $XDG_CONFIG_HOME, else ~/.config
std::string LocalAppDataDir();      // $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
std::string TempDir();              // $TMPDIR, else /tmp
std::string CacheDir();             // $XDG_CACHE_HOME, else ~/.cache

// A new private (0700) folder under TempDir for files that are later
// executed or trusted.
base::Result<std::string> MakePrivateTempDir(const std::string& prefix);

// Name of the running program's architecture in the usual short form
// ("amd64", "arm64", ...).
std::string Arch();
// Name of the platform as written in device names and manifests.
inline constexpr const char* kPlatformName = "linux";

}  // namespace platform
