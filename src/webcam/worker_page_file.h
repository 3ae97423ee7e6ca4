#pragma once

#include <span>
#include <string_view>

#include "base/embedded.h"

// The worker page (worker_page.html), embedded at build time.
std::span<const base::EmbeddedFile> webcamWorkerPageFiles();

namespace webcam {

// The page with its one placeholder "%s" for the token.
inline std::string_view workerPageTemplate() { return webcamWorkerPageFiles().front().data; }

}  // namespace webcam
