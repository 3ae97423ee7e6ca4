#pragma once

// Reading archives with libarchive: the pieces both unpackers share.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "archive/libarchive.h"
#include "base/error.h"

namespace archive {

struct ArchiveFree {
  void operator()(la::archive* a) const { la::archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<la::archive, ArchiveFree>;

// The reader's last error text.
std::string archiveError(la::archive* a);

// Opens a zip, 7z or tar archive (compressed or not); with bareToo, a file
// that is none of these is read as one unnamed entry.
base::Result<ArchivePtr> openArchive(const std::string& path, bool bareToo = false);

// Writes the data of the current entry into fd, each block at its offset
// (sparse entries come with holes); onBlock hears of every block's size.
base::Status copyEntryData(la::archive* a, int fd, const std::string& path,
                           const std::function<void(size_t)>& onBlock = {});

// Writes the data of the current entry into a temporary file beside target,
// gives it the mode and renames it over target: a program that is running
// from target while it is replaced keeps running, and a failed write leaves
// the old file whole.
base::Status replaceWithEntry(la::archive* a, const std::string& target, mode_t mode,
                              const std::function<void(size_t)>& onBlock = {});

}  // namespace archive
