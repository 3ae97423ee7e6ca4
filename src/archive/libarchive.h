#pragma once

// The library calls its reader "struct archive", a name this module's
// namespace already takes; its C declarations live in a namespace of their
// own. The system headers they use are included first, so that those stay
// in the global scope.

#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

namespace libarchive {
#include <archive.h>
#include <archive_entry.h>
}  // namespace libarchive
