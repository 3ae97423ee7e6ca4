/*
 * Unpacks archives with libarchive in two ways. unpackFlat copies the regular files whose base
 * name is wanted, or a raw download as the bare tool, into one folder; each goes through a
 * temporary file that is renamed over the target. unpackTree recreates the archive's folders and
 * files below a folder and writes each file in place. Both read the archive twice, once to size it
 * and once to copy it, and both copy through copyEntryData, which counts bytes across all files.
 */
#include "archive/unpack.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// The library calls its reader "struct archive", a name this module's
// namespace already takes; its declarations live in a namespace of their own
// (the system headers they use are included above, outside it).
namespace libarchive {
#include <archive.h>
#include <archive_entry.h>
}  // namespace libarchive

namespace archive {


namespace fs = std::filesystem;
namespace la = libarchive;
using Reader = la::archive;
using Entry = la::archive_entry;

namespace {

constexpr size_t kReadBlock = 64 * 1024;

// Lets ArchivePtr free the reader with archive_read_free on every return path.
struct ArchiveFree {
  void operator()(Reader* a) const { la::archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<Reader, ArchiveFree>;

std::string archiveError(Reader* a) {
  const char* text = la::archive_error_string(a);
  return text != nullptr ? text : "unreadable archive";
}

// Flat jobs accept any compression filter and the zip, 7z and tar formats; raw is enabled only
// when a bare tool name is set.
base::Result<ArchivePtr> openArchive(const FlatUnpack& job) {
  ArchivePtr a(la::archive_read_new());
  if (!a) return base::Fail("cannot read archives");
  la::archive_read_support_filter_all(a.get());
  la::archive_read_support_format_zip(a.get());
  la::archive_read_support_format_7zip(a.get());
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
std::string targetName(Reader* a, Entry* entry, const FlatUnpack& job) {
  // Raw is enabled only when bareTool is set, so the single raw entry is always written under that
  // non-empty name.
  if (la::archive_format(a) == ARCHIVE_FORMAT_RAW) return job.bareTool;
  if (la::archive_entry_filetype(entry) != AE_IFREG) return "";
  const char* path = la::archive_entry_pathname(entry);
  const std::string name = baseName(path != nullptr ? path : "");
  // Matching is on the base name alone, so "a/tool" and "b/tool" both match "tool", and the later
  // one replaces the earlier on disk.
  return job.wanted.contains(name) ? name : "";
}

// The unpacked size of the entries the filter takes (0 for those whose size
// is unknown), read in a pass of its own.
base::Result<uint64_t> entriesSize(Reader* a, const std::function<bool(Entry*)>& take) {
  uint64_t total = 0;
  Entry* entry = nullptr;
  for (;;) {
    const int rc = la::archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return total;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    // Sizes the header does not record add nothing, so the total may fall short of the bytes later
    // written.
    if (take(entry) && la::archive_entry_size_is_set(entry)) total += static_cast<uint64_t>(la::archive_entry_size(entry));
    la::archive_read_data_skip(a);
  }
}

// First pass: the unpacked size of the wanted entries.
base::Result<uint64_t> wantedSize(const FlatUnpack& job, bool& anyWanted) {
  // This pass has its own reader, because a libarchive reader only moves forward.
  auto opened = openArchive(job);
  if (!opened) return std::unexpected(opened.error());
  Reader* a = opened->get();
  return entriesSize(a, [&](Entry* entry) {
    const bool wanted = !targetName(a, entry, job).empty();
    // anyWanted is set inside the filter, so the caller can tell an archive with none of the names
    // from one whose wanted entries all have unknown sizes.
    anyWanted = anyWanted || wanted;
    return wanted;
  });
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

base::Status copyEntryData(Reader* a, int fd, const std::string& path,
                           const std::function<void(uint64_t, uint64_t)>& onBytes, uint64_t& written,
                           uint64_t total, uint64_t limit = 0) {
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
    // written runs across every file of the job, and the limit is checked before the write: with a
    // limit of 10000, a block taking the count from 9000 to 12000 is refused and never reaches
    // disk.
    written += size;
    if (limit > 0 && written > limit) return base::Failf("archive unpacks to more than {} bytes", limit);
    if (auto st = writeAll(fd, static_cast<const char*>(block), size, path); !st) return st;
    if (onBytes) onBytes(written, total);
  }
}

// Copies the current entry into a temporary file beside the target and
// renames it over the target.
base::Status extractEntry(Reader* a, const FlatUnpack& job, const std::string& name, uint64_t& written,
                          uint64_t total) {
  // For folder "/opt/x" and name "tool", data goes to "/opt/x/.tool.unpacking" and is then renamed
  // to "/opt/x/tool", so a program running from the old file keeps running.
  const std::string target = (fs::path(job.folder) / name).string();
  const std::string temporary = (fs::path(job.folder) / ("." + name + ".unpacking")).string();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::Failf("open {}: {}", temporary, std::strerror(errno));
  base::Status copied = copyEntryData(a, fd, temporary, job.onBytes, written, total);
  // Each later step runs only while copied is still fine; close always runs, but its error counts
  // only when nothing failed before it.
  if (copied && ::fchmod(fd, 0755) != 0) copied = base::Failf("chmod {}: {}", temporary, std::strerror(errno));
  if (::close(fd) != 0 && copied) copied = base::Failf("close {}: {}", temporary, std::strerror(errno));
  if (copied && ::rename(temporary.c_str(), target.c_str()) != 0) {
    copied = base::Failf("rename {} {}: {}", temporary, target, std::strerror(errno));
  }
  // On any failure the half-written temporary is removed, and the target keeps its old contents.
  if (!copied) ::unlink(temporary.c_str());
  return copied;
}

}  // namespace

base::Status unpackFlat(const FlatUnpack& job) {
  bool anyWanted = false;
  auto total = wantedSize(job, anyWanted);
  if (!total) return std::unexpected(total.error());
  // This check comes before the second open: an archive holding none of the wanted names fails
  // here even when it is otherwise readable.
  if (!anyWanted) return base::Failf("no lib binaries found in {}", job.kind);

  auto opened = openArchive(job);
  if (!opened) return std::unexpected(opened.error());
  Reader* a = opened->get();
  uint64_t written = 0;
  Entry* entry = nullptr;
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

namespace {

// ---- whole trees ----

base::Result<ArchivePtr> openTreeArchive(const TreeUnpack& job) {
  // Tree jobs need a named format: tar.gz enables only the gzip filter with tar, zip and 7z enable
  // their own reader, and any other value, the empty one included, is refused before the file is
  // opened.
  ArchivePtr a(la::archive_read_new());
  if (!a) return base::Fail("cannot read archives");
  if (job.format == "tar.gz") {
    la::archive_read_support_filter_gzip(a.get());
    la::archive_read_support_format_tar(a.get());
  } else if (job.format == "zip") {
    la::archive_read_support_format_zip(a.get());
  } else if (job.format == "7z") {
    la::archive_read_support_format_7zip(a.get());
  } else {
    return base::Failf("unsupported archive kind {}", job.format);
  }
  if (la::archive_read_open_filename(a.get(), job.archivePath.c_str(), kReadBlock) != ARCHIVE_OK) {
    return base::Failf("open {}: {}", job.archivePath, archiveError(a.get()));
  }
  return a;
}

// The parts of an entry's name taken as a path relative to the folder, with
// "." and ".." resolved; none when it would leave the folder.
std::optional<std::vector<std::string>> relativeParts(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs until start passes the end, so a trailing separator or "a//b" yields empty parts
  // that are dropped; "a/../b" gives {"b"}, "/etc/x" gives {"etc","x"}, and "../x" or "a/../../x"
  // give none.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Makes each folder on the way (mode 0755); one that exists must be a real
// folder, never a link, so that nothing is written outside the tree.
base::Status makeFolders(const fs::path& folder, const std::vector<std::string>& parts, size_t count) {
  fs::path path = folder;
  for (size_t i = 0; i < count; ++i) {
    path /= parts[i];
    // A successful mkdir means a new folder; on EEXIST, lstat checks what is there without
    // following links, so a link to a folder elsewhere is refused rather than written through.
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return base::Failf("mkdir {}: {}", path.string(), std::strerror(errno));
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return base::Failf("stat {}: {}", path.string(), std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return base::Failf("{} is not a folder", path.string());
  }
  return base::Ok();
}

// An entry is a plain file or folder of the archive's own (not a hard link).
bool isTreeEntry(Entry* entry) {
  // Symbolic links, devices and hard-link entries are not tree entries; Write passes over them
  // without error.
  const auto type = la::archive_entry_filetype(entry);
  if (type == AE_IFDIR) return true;
  return type == AE_IFREG && la::archive_entry_hardlink(entry) == nullptr;
}

// First pass: the unpacked size of the regular files.
base::Result<uint64_t> treeSize(const TreeUnpack& job) {
  auto opened = openTreeArchive(job);
  if (!opened) return std::unexpected(opened.error());
  return entriesSize(opened->get(), [](Entry* entry) { return la::archive_entry_filetype(entry) == AE_IFREG; });
}

// Writes the entries of one unpackTree call, keeping the byte count across files in written_, so
// that maxBytes limits the whole archive rather than each file. It holds job by reference, so the
// job must outlive it.
class TreeWriter {
 public:
  TreeWriter(Reader* a, const TreeUnpack& job, uint64_t total) : a_(a), job_(job), total_(total) {}

  base::Status Write(Entry* entry) {
    if (!isTreeEntry(entry)) return base::Ok();
    const char* name = la::archive_entry_pathname(entry);
    const auto parts = relativeParts(name != nullptr ? name : "");
    // A path that resolves to nothing or climbs out of the folder, such as "../x", is passed over
    // rather than reported.
    if (!parts || parts->empty()) return base::Ok();
    const fs::path folder(job_.folder);
    if (la::archive_entry_filetype(entry) == AE_IFDIR) return makeFolders(folder, *parts, parts->size());
    if (auto made = makeFolders(folder, *parts, parts->size() - 1); !made) return made;
    fs::path target = folder;
    for (const auto& part : *parts) target /= part;
    // Only the nine permission bits are kept, so set-id and sticky bits are dropped.
    return writeFile(target.string(), la::archive_entry_perm(entry) & 0777);
  }

 private:
  base::Status writeFile(const std::string& target, mode_t mode) {
    // A new file every time: an old one of the name (or a link there) goes.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return base::Failf("remove {}: {}", target, std::strerror(errno));
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Failf("open {}: {}", target, std::strerror(errno));
    // With countCompressed, progress is the compressed bytes read so far, set against the
    // archive's file size; otherwise it is the unpacked bytes set against the first pass's total.
    const auto onBytes = [this](uint64_t written, uint64_t total) {
      if (!job_.onBytes) return;
      if (job_.countCompressed) {
        job_.onBytes(static_cast<uint64_t>(la::archive_filter_bytes(a_, -1)), total);
      } else {
        job_.onBytes(written, total);
      }
    };
    // A maxBytes of 0 means no limit.
    base::Status copied = copyEntryData(a_, fd, target, onBytes, written_, total_, job_.maxBytes);
    if (copied && ::fchmod(fd, mode) != 0) copied = base::Failf("chmod {}: {}", target, std::strerror(errno));
    if (::close(fd) != 0 && copied) copied = base::Failf("close {}: {}", target, std::strerror(errno));
    return copied;
  }

  Reader* a_;
  const TreeUnpack& job_;
  uint64_t total_;
  uint64_t written_ = 0;  // by every file so far
};

}  // namespace

base::Status unpackTree(const TreeUnpack& job) {
  uint64_t total = 0;
  // countCompressed takes the archive's size on disk, which needs no pass over the entries;
  // otherwise treeSize reads the whole archive once.
  if (job.countCompressed) {
    std::error_code ec;
    total = fs::file_size(job.archivePath, ec);
    if (ec) return base::Failf("stat {}: {}", job.archivePath, ec.message());
  } else {
    auto size = treeSize(job);
    if (!size) return std::unexpected(size.error());
    total = *size;
  }
  auto opened = openTreeArchive(job);
  if (!opened) return std::unexpected(opened.error());
  Reader* a = opened->get();
  TreeWriter writer(a, job, total);
  Entry* entry = nullptr;
  for (;;) {
    const int rc = la::archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    // The first refused entry stops the loop, and the files written before it stay in place.
    if (auto written = writer.Write(entry); !written) return written;
  }
}

}  // namespace archive
