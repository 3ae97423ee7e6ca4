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
base::Status unpackFlat(const FlatUnpack& job);

struct TreeUnpack {
  std::string archivePath;
  std::string folder;  // must exist
  std::string format;  // "tar.gz", "zip" or "7z": only that kind is read
  uint64_t maxBytes = 0;  // most bytes all files together may unpack to (0: no limit)
  // Progress as (done, total): with countCompressed the archive's bytes read
  // and its size, otherwise the bytes written and the files' total size.
  bool countCompressed = false;
  std::function<void(uint64_t done, uint64_t total)> onBytes;
};

// Writes the archive's folders and regular files below the folder, keeping
// their layout, in archive order. Names are taken as relative paths with "/"
// or "\\" between parts; one that would land outside the folder through ".."
// is passed over without a word. Links, devices and other kinds are passed
// over too. A file replaces whatever file had its name (never written
// through a link) and keeps its permission bits without set-id or sticky
// bits; a folder on the way that is a link or not a folder stops the
// unpacking. A failure stops it with that error; what was written stays.
base::Status unpackTree(const TreeUnpack& job);

}  // namespace archive
