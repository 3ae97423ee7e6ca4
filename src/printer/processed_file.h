#pragma once

#include <string>

#include "base/error.h"

namespace printer {

// The file that is printed, and that the job stream serves unless asked for
// the original: the job's own file, or with a watermark page that file with
// the rendered page stamped on top. Made once per job and reused while it
// exists. It never holds the lock of the job's own file while it works, so
// that the watermark page can fetch that file meanwhile.
base::Result<std::string> ensureProcessedFile(const std::string& jobID);

}  // namespace printer
