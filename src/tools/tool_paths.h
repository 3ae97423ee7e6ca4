#pragma once

// The media tools the service runs and where they are taken from.

#include <string>

#include "base/error.h"

namespace tools {

// The tools folder: KIVANDOR_LIBS_DIR (trimmed; created with its parents),
// otherwise "KivandorLibs" in the local data folder.
base::Result<std::string> getKivandorLibsPath();

// The path to run a tool by (a bare name such as "ffmpeg" or "ffplay"): the
// tools folder first, then "bin/linux" and "bin" beside our executable, then
// PATH; the bare name when none has it. Never picks the legacy FFmpeg build.
std::string getBinaryPath(const std::string& name);
std::string FFmpegPath();
std::string FFplayPath();

// Starts LibsReadyHook in a new task when it is set.
void runLibsReadyHook();
// Calls StreamingServerUpdatingHook when it is set.
void setStreamingServerUpdating(bool updating);

}  // namespace tools
