#pragma once

// Reading archives with libarchive: the pieces both unpackers share.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/libarchive.h"
#include "base/error.h"

namespace archive {

namespace la = ::libarchive;

struct ArchiveFree {
  void operator()(la::archive* a) const { la::archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<la::archive, ArchiveFree>;

// The reader's last error text.
std::string archiveError(la::archive* a);

// Opens an archive of the format ("tar.gz", "zip" or "7z"), or, for an
// empty format, any zip, 7z or tar archive, compressed or not; with bareToo,
// a file that is none of these is read as one unnamed entry.
base::Result<ArchivePtr> openArchive(const std::string& path, const std::string& format = "", bool bareToo = false);

// The unpacked size of the entries the filter takes (0 for those whose size
// is unknown), read in a pass of its own over a freshly opened archive.
base::Result<uint64_t> entriesSize(la::archive* a, const std::function<bool(la::archive*, la::archive_entry*)>& take);

// Writes the current entry into a temporary file beside target, gives it the
// mode and renames it over target: a program that is running from target
// while it is replaced keeps running, a link at target is replaced rather
// than written through, and a failed write leaves the old file whole.
// onBlock hears of every block's size before it is written; an error it
// gives stops the copy.
base::Status replaceWithEntry(la::archive* a, const std::string& target, mode_t mode,
                              const std::function<base::Status(size_t)>& onBlock = {});

}  // namespace archive
