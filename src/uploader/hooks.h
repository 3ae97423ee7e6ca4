#pragma once

// The folders whose files the upload and fingerprint routes may read, given
// by the modules that own them. Written once during start-up, before the
// service serves, then only read; an empty hook allows nothing. Called from
// request tasks with no lock held; each returns the folder as it is now.

#include <functional>
#include <string>

namespace uploader {

// The storage folder of proof videos (media's GetStoragePath), installed by
// media's Init.
inline std::function<std::string()> StorageFolderHook;

// The root of the capture history (capture's HistoryRoot), installed by
// camera's Init, which starts capture.
inline std::function<std::string()> CaptureHistoryHook;

}  // namespace uploader
