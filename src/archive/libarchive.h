#pragma once

// libarchive names its handle `struct archive`, which cannot share the global
// scope with this module's namespace; its C declarations are taken into a
// namespace of their own instead. The system headers it includes come first,
// so that they stay in the global scope.

#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

namespace la {
#include <archive.h>
#include <archive_entry.h>
}  // namespace la
