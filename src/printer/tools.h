#pragma once

// The printing tools: Ghostscript and the browser driver of the watermark
// renderer, installed together from one archive into the folder
// "playwrightGhostscriptLibs" of the user's cache folder.

#include <optional>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace printer {

// The version of the tools this build installs (the "version" of
// "versions.json" in the tools folder).
inline constexpr const char* kLibsVersion = "1.0.1";

// The archive's address and SHA-256, with the overrides
// KIVANDOR_PRINT_TOOLS_ARCHIVE_URL and KIVANDOR_PRINT_TOOLS_ARCHIVE_SHA256
// (a variable that is set wins even when empty).
std::string toolsArchiveURL();
std::string toolsArchiveSHA256();

// The tools folder; nothing is created.
base::Result<std::string> getLibsPath();

// "ghostscript/bin/gs" of the tools folder, else "ghostscript/gs"; none when
// neither exists.
std::optional<std::string> FindGhostscript();

// Runs the program with "--version"; fails with "<how it ended> (Output:
// <its output>)".
base::Status testGhostscript(const std::string& path);

// The "playwright" folder of the tools folder when it is a folder, else "".
std::string GetPlaywrightDriverDir();

// /api/printer/lib-check: tells whether the tools are in place and installs
// them when they are not (or when "force" is "true"), streaming its progress
// as newline-delimited JSON; a second caller joins a running installation.
void checkLibsHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace printer
