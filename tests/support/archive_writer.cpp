/*
 * Builds a test archive with libarchive. It picks the writer format from the format name and opens
 * the output file. It then writes a header for each entry, plus the bytes for file entries, and
 * frees each entry before the next. A failure while opening or writing a header frees the writer
 * and throws libarchive's error text.
 */
#include "support/archive_writer.h"

#include <stdexcept>

#include "archive/libarchive.h"

namespace testsupport {

namespace {

namespace la = ::libarchive;

// Folders and symlinks get their own file type. Files and hard links both fall through to a
// regular file, and the hard link's target is recorded separately.
mode_t fileTypeOf(ArchiveEntry::Kind kind) {
  switch (kind) {
    case ArchiveEntry::Kind::Folder: return AE_IFDIR;
    case ArchiveEntry::Kind::Symlink: return AE_IFLNK;
    case ArchiveEntry::Kind::File:
    case ArchiveEntry::Kind::Hardlink: break;
  }
  return AE_IFREG;
}

}  // namespace

void WriteArchiveEntries(const std::filesystem::path& path, const std::string& format,
                         const std::vector<ArchiveEntry>& entries) {
  la::archive* a = la::archive_write_new();
  const bool gzipped = format == "tar.gz";
  // "tar.gz" is written as libarchive's restricted pax tar through a gzip filter. "7z" becomes
  // libarchive's name "7zip", and any other string is passed through as a format name.
  const std::string name = gzipped ? "paxr" : format == "7z" ? "7zip" : format;
  // The filter must be added before the file is opened, which this short-circuit order keeps. The
  // error text is copied before the writer is freed, since it belongs to the writer.
  if (la::archive_write_set_format_by_name(a, name.c_str()) != ARCHIVE_OK ||
      (gzipped && la::archive_write_add_filter_gzip(a) != ARCHIVE_OK) ||
      la::archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    const std::string error = la::archive_error_string(a);
    la::archive_write_free(a);
    throw std::runtime_error(error);
  }
  for (const ArchiveEntry& item : entries) {
    la::archive_entry* entry = la::archive_entry_new();
    la::archive_entry_set_pathname(entry, item.name.c_str());
    la::archive_entry_set_filetype(entry, fileTypeOf(item.kind));
    la::archive_entry_set_perm(entry, item.mode);
    if (item.kind == ArchiveEntry::Kind::Symlink) la::archive_entry_set_symlink(entry, item.linkTarget.c_str());
    if (item.kind == ArchiveEntry::Kind::Hardlink) la::archive_entry_set_hardlink(entry, item.linkTarget.c_str());
    const bool hasData = item.kind == ArchiveEntry::Kind::File;
    // Only files announce a size. Folders and links get 0, matching the fact that no data follows
    // their header.
    la::archive_entry_set_size(entry, hasData ? static_cast<la::la_int64_t>(item.content.size()) : 0);
    if (la::archive_write_header(a, entry) != ARCHIVE_OK) {
      const std::string error = la::archive_error_string(a);
      la::archive_entry_free(entry);
      la::archive_write_free(a);
      throw std::runtime_error(error);
    }
    // The whole content goes out in one call, right after its own header.
    if (hasData) la::archive_write_data(a, item.content.data(), item.content.size());
    la::archive_entry_free(entry);
  }
  // Closing writes the archive's end (and finishes the gzip stream) before the writer is freed.
  la::archive_write_close(a);
  la::archive_write_free(a);
}

}  // namespace testsupport
