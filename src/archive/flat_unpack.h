#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "base/error.h"

namespace archive {

struct FlatUnpack {
  std::string archivePath;
  std::string folder;             // where the wanted files go
  std::set<std::string> wanted;   // base names taken from anywhere in the archive
  std::string kind;               // "zip" or "7z", for the "nothing found" error
  // A download that is the program itself rather than an archive is taken
  // as this tool (empty: such a download is an error).
  std::string bareTool;
  // Bytes written so far and the total of the wanted entries.
  std::function<void(uint64_t written, uint64_t total)> onBytes;
};

// Writes every regular file of the archive whose base name is wanted
// straight into the folder under that name (mode 0755), in archive order, a
// later entry of a name replacing an earlier one. Each file is written under
// a temporary name and renamed into place, so that a tool that is running
// while it is replaced keeps running. Zip, 7z and tar archives (compressed
// or not) are read alike.
base::Status UnpackFlat(const FlatUnpack& job);

}  // namespace archive
