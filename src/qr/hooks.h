#pragma once

// The installed handlers of qr.h, read by the module's own files.

#include "qr/qr.h"

namespace qr {

CodeHandler currentCodeHandler();
ThumbnailHandler currentThumbnailHandler();
base::Time now();

}  // namespace qr
