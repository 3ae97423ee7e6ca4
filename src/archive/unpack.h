#pragma once

// Unpacking archives (zip, 7z, tar), the two ways the program needs: tools
// taken flat by their names, and a whole tree placed below a folder.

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

// Far above anything we ship, far below a full disk.
inline constexpr uint64_t kDefaultMaxTreeBytes = uint64_t{4} << 30;

struct TreeUnpack {
  std::string archivePath{};
  std::string folder{};  // made with its parents when missing
  // "tar.gz", "zip" or "7z": only that kind is read. Empty: zip, 7z and tar
  // archives, compressed or not, are read alike.
  std::string format{};
  uint64_t maxBytes = kDefaultMaxTreeBytes;  // most bytes all files together may unpack to (0: no limit)
  // Progress as (done, total): with countCompressed the archive's bytes read
  // and its size, otherwise the bytes written and the files' total size.
  bool countCompressed = false;
  std::function<void(uint64_t done, uint64_t total)> onBytes{};
  // Entries that may not be placed (a path leading outside the folder, a
  // link, another kind than a file or a folder) are passed over instead of
  // stopping the unpacking. Nothing is written outside the folder either way.
  bool skipUnplaceable = false;
};

// Places every entry of the archive below the folder, in archive order,
// each under its own path ("\" counts as a separator, as in archives made
// on Windows; a leading "/" is dropped). Folders are made with mode 0755;
// files get the entry's permission bits without set-id or sticky bits (0644
// when the archive gives none) and replace an existing file by rename, so
// that a program running from the folder keeps running and nothing is ever
// written through a link.
//
// The first entry that cannot be placed stops the unpacking (unless
// skipUnplaceable passes over the entries of the first three kinds below),
// leaving the entries before it in place and writing nothing outside the
// folder: a path
// that leads outside it (`invalid archive path "../x"`), a symbolic or hard
// link (`archive entry "x" is a symbolic link`, `… is a hard link`), any
// other kind than a file or a folder, a folder on the way that is a link or
// not a folder, files that together pass maxBytes ("archive unpacks to more
// than N bytes"), or a failed write.
base::Status UnpackTree(const TreeUnpack& job);

}  // namespace archive
