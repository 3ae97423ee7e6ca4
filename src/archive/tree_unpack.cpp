#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "archive/reader.h"
#include "archive/unpack.h"
#include "base/strings.h"

namespace archive {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
// Archives made without Unix permissions give their files none at all.
constexpr mode_t kPlainFileMode = 0644;

// Makes the folder and its missing parents; folders that exist keep their
// mode.
base::Status makeRoot(const fs::path& folder) {
  fs::path done;
  for (const fs::path& part : folder) {
    done /= part;
    if (::mkdir(done.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
    return base::Failf("mkdir {}: {}", done.string(), std::strerror(errno));
  }
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return base::Failf("mkdir {}: not a directory", folder.string());
  }
  return base::Ok();
}

// The parts of an entry's name taken as a path relative to the folder ("/"
// and "\" both separate, a leading one is dropped), with "." and ".."
// resolved; none when it would leave the folder.
std::optional<std::vector<std::string>> relativeParts(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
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

// Makes the first count parts below the root as folders (mode 0755); one
// that exists must be a real folder, never a link, so that nothing is
// written outside the tree.
base::Status makeFolders(const fs::path& root, const std::vector<std::string>& parts, size_t count) {
  fs::path path = root;
  for (size_t i = 0; i < count; ++i) {
    path /= parts[i];
    if (::mkdir(path.c_str(), kFolderMode) == 0) continue;
    if (errno != EEXIST) return base::Failf("mkdir {}: {}", path.string(), std::strerror(errno));
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return base::Failf("stat {}: {}", path.string(), std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return base::Failf("{} is not a folder", path.string());
  }
  return base::Ok();
}

// Only the archive's own files and folders are placed.
base::Status checkKind(la::archive_entry* entry, const std::string& name) {
  if (la::archive_entry_hardlink(entry) != nullptr) {
    return base::Failf("archive entry {} is a hard link", base::Quote(name));
  }
  const mode_t type = la::archive_entry_filetype(entry);
  if (type == AE_IFLNK) return base::Failf("archive entry {} is a symbolic link", base::Quote(name));
  if (type != AE_IFDIR && type != AE_IFREG) {
    return base::Failf("archive entry {} is neither a file nor a folder", base::Quote(name));
  }
  return base::Ok();
}

// First pass: the unpacked size of the regular files.
base::Result<uint64_t> treeSize(const TreeUnpack& job) {
  auto opened = openArchive(job.archivePath, job.format);
  if (!opened) return std::unexpected(opened.error());
  return entriesSize(opened->get(),
                     [](la::archive*, la::archive_entry* entry) { return la::archive_entry_filetype(entry) == AE_IFREG; });
}

// What the progress counts against (0 when nobody listens): the archive's
// size with countCompressed, else the files' total size.
base::Result<uint64_t> progressTotal(const TreeUnpack& job) {
  if (!job.onBytes) return 0;
  if (!job.countCompressed) return treeSize(job);
  std::error_code ec;
  const uint64_t size = fs::file_size(job.archivePath, ec);
  if (ec) return base::Failf("stat {}: {}", job.archivePath, ec.message());
  return size;
}

class TreeWriter {
 public:
  TreeWriter(la::archive* a, const TreeUnpack& job, fs::path root, uint64_t total)
      : a_(a), job_(job), root_(std::move(root)), total_(total) {}

  base::Status Write(la::archive_entry* entry) {
    const char* pathname = la::archive_entry_pathname(entry);
    const std::string name = pathname != nullptr ? pathname : "";
    if (auto placeable = checkKind(entry, name); !placeable) return passedOver(placeable);
    const bool isFolder = la::archive_entry_filetype(entry) == AE_IFDIR;
    const auto parts = relativeParts(name);
    // A tar made of "." begins with the folder itself.
    if (parts && parts->empty() && isFolder) return base::Ok();
    if (!parts || parts->empty()) return passedOver(base::Failf("invalid archive path {}", base::Quote(name)));
    if (isFolder) return makeFolders(root_, *parts, parts->size());
    if (auto made = makeFolders(root_, *parts, parts->size() - 1); !made) return made;
    fs::path target = root_;
    for (const std::string& part : *parts) target /= part;
    mode_t mode = la::archive_entry_perm(entry) & 0777;
    if (mode == 0) mode = kPlainFileMode;
    return replaceWithEntry(a_, target.string(), mode, [this](size_t size) { return counted(size); });
  }

 private:
  base::Status passedOver(base::Status refusal) const {
    if (job_.skipUnplaceable) return base::Ok();
    return refusal;
  }

  base::Status counted(size_t size) {
    written_ += size;
    if (job_.maxBytes > 0 && written_ > job_.maxBytes) {
      return base::Failf("archive unpacks to more than {} bytes", job_.maxBytes);
    }
    if (!job_.onBytes) return base::Ok();
    if (job_.countCompressed) {
      job_.onBytes(static_cast<uint64_t>(la::archive_filter_bytes(a_, -1)), total_);
    } else {
      job_.onBytes(written_, total_);
    }
    return base::Ok();
  }

  la::archive* a_;
  const TreeUnpack& job_;
  const fs::path root_;
  const uint64_t total_;
  uint64_t written_ = 0;  // by every file so far
};

}  // namespace

base::Status UnpackTree(const TreeUnpack& job) {
  const fs::path normal = fs::absolute(job.folder).lexically_normal();
  const fs::path root = normal.has_filename() ? normal : normal.parent_path();
  auto total = progressTotal(job);
  if (!total) return std::unexpected(total.error());
  auto opened = openArchive(job.archivePath, job.format);
  if (!opened) return std::unexpected(opened.error());
  if (auto made = makeRoot(root); !made) return made;
  la::archive* a = opened->get();
  TreeWriter writer(a, job, root, *total);
  la::archive_entry* entry = nullptr;
  for (;;) {
    const int rc = la::archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveError(a));
    if (auto written = writer.Write(entry); !written) return written;
  }
}

}  // namespace archive
