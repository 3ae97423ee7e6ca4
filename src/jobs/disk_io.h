#pragma once

// The system calls under the job files and their journal, with errors as
// values that name the operation and the path.

#include <string>
#include <string_view>

#include "base/error.h"

namespace jobs {

// The system's error number behind an error of errnoError.
struct SystemErrno {
  int code = 0;
};

// "<operation> <path>: <reason of errno>", carrying errno as SystemErrno.
base::Error errnoError(std::string_view operation, const std::string& path);

// Writes the whole text, however much each write takes.
base::Status writeAll(int fd, std::string_view text, const std::string& path);

// Makes the rename itself durable; failures only cost durability.
void syncFolderOf(const std::string& path);

}  // namespace jobs
