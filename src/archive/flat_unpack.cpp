/*
 * Copies the wanted files of an archive flat into one folder, reading the archive twice.
 * wantedSize opens it once to add up the sizes of the entries targetName accepts and to learn
 * whether any is wanted at all. UnpackFlat then reopens it and hands each wanted entry to
 * replaceWithEntry, skipping the rest. The running byte count is reported against that first-pass
 * total through job.onBytes.
 */
#include <filesystem>
#include <string_view>

#include "archive/reader.h"
#include "archive/unpack.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

// The last element of an entry's path; archives made on Windows use "\".
std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Trailing separators were stripped above, so "bin/tool/" gives "tool", and a name with no
  // separator is returned whole.
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The tool an entry is written as, or "" when the entry is not wanted.
std::string targetName(la::archive* a, la::archive_entry* entry, const FlatUnpack& job) {
  // A raw read means the download was no archive: its single entry is written as the bare tool,
  // whatever it is called.
  if (la::archive_format(a) == ARCHIVE_FORMAT_RAW) return job.bareTool;
  if (la::archive_entry_filetype(entry) != AE_IFREG) return "";
  const char* path = la::archive_entry_pathname(entry);
  const std::string name = baseName(path != nullptr ? path : "");
  return job.wanted.contains(name) ? name : "";
}

// First pass: the unpacked size of the wanted entries (0 when unknown).
base::Result<uint64_t> wantedSize(const FlatUnpack& job, bool& anyWanted) {
  // bareToo is set the same way as in UnpackFlat's own open, so both passes see the same entries.
  auto opened = openArchive(job.archivePath, "", !job.bareTool.empty());
  if (!opened) return std::unexpected(opened.error());
  return entriesSize(opened->get(), [&](la::archive* a, la::archive_entry* entry) {
    const bool wanted = !targetName(a, entry, job).empty();
    anyWanted = anyWanted || wanted;
    return wanted;
  });
}

}  // namespace

base::Status UnpackFlat(const FlatUnpack& job) {
  bool anyWanted = false;
  auto total = wantedSize(job, anyWanted);
  if (!total) return std::unexpected(total.error());
  if (!anyWanted) return base::Failf("no lib binaries found in {}", job.kind);

  // The sizing pass used up its reader, so the archive is opened again for the copy.
  auto opened = openArchive(job.archivePath, "", !job.bareTool.empty());
  if (!opened) return std::unexpected(opened.error());
  la::archive* a = opened->get();
  uint64_t written = 0;
  const auto counted = [&](size_t size) -> base::Status {
    written += size;
    if (job.onBytes) job.onBytes(written, *total);
    return base::Ok();
  };
  la::archive_entry* entry = nullptr;
  for (;;) {
    const int rc = la::archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    const std::string name = targetName(a, entry, job);
    if (name.empty()) {
      la::archive_read_data_skip(a);
      continue;
    }
    if (auto st = replaceWithEntry(a, (fs::path(job.folder) / name).string(), 0755, counted); !st) return st;
  }
}

}  // namespace archive
