#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// One entry of an archive made for a test.
struct ArchiveEntry {
  enum class Kind { File, Folder, Symlink, Hardlink };
  std::string name;
  std::string content{};  // a file's bytes
  mode_t mode = 0644;
  Kind kind = Kind::File;
  std::string linkTarget{};  // what a link points to
};

// Writes the entries, in order, as an archive of the format libarchive
// names ("zip", "7zip", "pax" for tar), or "7z", or "tar.gz" (a gzipped
// tar). Throws when it cannot.
void WriteArchiveEntries(const std::filesystem::path& path, const std::string& format,
                         const std::vector<ArchiveEntry>& entries);

}  // namespace testsupport
