#pragma once

#include <string>

#include "base/error.h"

namespace printer {

// The file that is printed, and that the job stream serves unless asked for
// the original: the job's own file, or with a watermark page that file with
// the rendered page stamped on top. Made once per job (a second caller
// waits for the first and takes its file) and reused while it exists. It
// never holds the lock of the job's own file while it works, so that the
// watermark page can fetch that file meanwhile.
base::Result<std::string> ensureProcessedFile(const std::string& jobID);

// The local address of the job's own file, which the watermark page reads:
// "http://localhost:1984/api/printer/job/stream?id=<id>&original=true".
std::string localFileURL(const std::string& jobID);

}  // namespace printer
