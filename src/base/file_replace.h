#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes the bytes into a partial file beside path (base/partial_file.h),
// gives it the mode and renames it over path: a reader sees the old file or
// the new one, never a part, and two writers of one path never share a
// partial file. On failure path is unchanged and the partial file removed.
Status ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace base
