/*
 * Tries three relative version-file paths in order and returns the first one's trimmed text,
 * falling back to "unknown".
 */
#include "update/local_version.h"

#include "base/strings.h"
#include "platform/process.h"

namespace update {

std::string localVersion() {
  for (const char* candidate : {"version.txt", "dist/version.txt", "../version.txt"}) {
    if (auto text = platform::ReadSmallFile(candidate)) return std::string(base::TrimSpace(*text));
  }
  return "unknown";
}

}  // namespace update
