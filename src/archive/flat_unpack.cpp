#include "archive/flat_unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include "archive/libarchive.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadBlock = 64 * 1024;

struct ArchiveFree {
  void operator()(la::archive* a) const { la::archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<la::archive, ArchiveFree>;

std::string archiveError(la::archive* a) {
  const char* text = la::archive_error_string(a);
  return text != nullptr ? text : "unreadable archive";
}

base::Result<ArchivePtr> openArchive(const FlatUnpack& job) {
  ArchivePtr a(la::archive_read_new());
  if (!a) return base::Fail("cannot read archives");
  la::archive_read_support_filter_all(a.get());
  la::archive_read_support_format_zip(a.get());
  archive_read_support_format_7zip(a.get());
  la::archive_read_support_format_tar(a.get());
  if (!job.bareTool.empty()) la::archive_read_support_format_raw(a.get());
  if (la::archive_read_open_filename(a.get(), job.archivePath.c_str(), kReadBlock) != ARCHIVE_OK) {
    return base::Failf("open {}: {}", job.archivePath, archiveError(a.get()));
  }
  return a;
}

// The last element of an entry's path; archives made on Windows use "\".
std::string baseName(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The tool an entry is written as, or "" when the entry is not wanted.
std::string targetName(la::archive* a, la::archive_entry* entry, const FlatUnpack& job) {
  if (la::archive_format(a) == ARCHIVE_FORMAT_RAW) return job.bareTool;
  if (la::archive_entry_filetype(entry) != AE_IFREG) return "";
  const char* path = la::archive_entry_pathname(entry);
  const std::string name = baseName(path != nullptr ? path : "");
  return job.wanted.contains(name) ? name : "";
}

// First pass: the unpacked size of the wanted entries (0 when unknown).
base::Result<uint64_t> wantedSize(const FlatUnpack& job, bool& anyWanted) {
  auto opened = openArchive(job);
  if (!opened) return std::unexpected(opened.error());
  la::archive* a = opened->get();
  uint64_t total = 0;
  la::archive_entry* entry = nullptr;
  for (;;) {
    const int rc = la::archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    if (!targetName(a, entry, job).empty()) {
      anyWanted = true;
      if (la::archive_entry_size_is_set(entry)) total += static_cast<uint64_t>(la::archive_entry_size(entry));
    }
    la::archive_read_data_skip(a);
  }
  return total;
}

base::Status writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write {}: {}", path, std::strerror(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status copyEntryData(la::archive* a, int fd, const std::string& path, const FlatUnpack& job, uint64_t& written,
                           uint64_t total) {
  const void* block = nullptr;
  size_t size = 0;
  la::la_int64_t offset = 0;
  for (;;) {
    const int rc = la::archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    // Sparse entries come with holes: place each block at its offset.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return base::Failf("seek {}: {}", path, std::strerror(errno));
    }
    if (auto st = writeAll(fd, static_cast<const char*>(block), size, path); !st) return st;
    written += size;
    if (job.onBytes) job.onBytes(written, total);
  }
}

// Copies the current entry into a temporary file beside the target and
// renames it over the target.
base::Status extractEntry(la::archive* a, const FlatUnpack& job, const std::string& name, uint64_t& written,
                          uint64_t total) {
  const std::string target = (fs::path(job.folder) / name).string();
  const std::string temporary = (fs::path(job.folder) / ("." + name + ".unpacking")).string();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::Failf("open {}: {}", temporary, std::strerror(errno));
  base::Status copied = copyEntryData(a, fd, temporary, job, written, total);
  if (copied && ::fchmod(fd, 0755) != 0) copied = base::Failf("chmod {}: {}", temporary, std::strerror(errno));
  if (::close(fd) != 0 && copied) copied = base::Failf("close {}: {}", temporary, std::strerror(errno));
  if (copied && ::rename(temporary.c_str(), target.c_str()) != 0) {
    copied = base::Failf("rename {} {}: {}", temporary, target, std::strerror(errno));
  }
  if (!copied) ::unlink(temporary.c_str());
  return copied;
}

}  // namespace

base::Status UnpackFlat(const FlatUnpack& job) {
  bool anyWanted = false;
  auto total = wantedSize(job, anyWanted);
  if (!total) return std::unexpected(total.error());
  if (!anyWanted) return base::Failf("no lib binaries found in {}", job.kind);

  auto opened = openArchive(job);
  if (!opened) return std::unexpected(opened.error());
  la::archive* a = opened->get();
  uint64_t written = 0;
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
    if (auto st = extractEntry(a, job, name, written, *total); !st) return st;
  }
}

}  // namespace archive
