#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/partial_file.h"
#include "web/file_source.h"

namespace web {

namespace {

namespace fs = std::filesystem;

// What a failed system call means to a client: missing, refused, or broken.
// A name too long for the file system names no file.
base::Error systemError(std::string_view operation, const fs::path& path, int error) {
  const std::string context = fmt::format("{} {}", operation, path.string());
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
    return base::Wrap(context, base::Error(std::string(kFileNotExist)));
  }
  if (error == EACCES || error == EPERM || error == ELOOP) return base::Wrap(context, base::Error(std::string(kFilePermission)));
  return base::Error(fmt::format("{}: {}", context, std::strerror(error)));
}

// A path without a trailing empty element, so that prefixes compare by whole
// elements.
fs::path withoutTrailingSlash(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
  const auto [inFolder, inPath] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return inFolder == folder.end();
}

class DiskFile : public OpenFile {
 public:
  DiskFile(int fd, FileInfo info) : fd_(fd), info_(info) {}
  ~DiskFile() override { ::close(fd_); }
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  const FileInfo& Info() const override { return info_; }
  int fd() const override { return fd_; }
  base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t size) override {
    while (true) {
      const ssize_t got = ::pread(fd_, buf, size, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Failf("read: {}", std::strerror(errno));
    }
  }

 private:
  int fd_;
  FileInfo info_;
};

class FolderSource : public FileSource {
 public:
  explicit FolderSource(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  base::Result<std::unique_ptr<OpenFile>> Open(std::string_view name) const override {
    auto path = resolve(name);
    if (!path) return std::unexpected(path.error());
    // A file still being written is not there yet.
    if (base::IsPartialFileName(path->filename().string())) return base::Fail(std::string(kFileNotExist));
    // No link is followed here: a link that appeared after the path was
    // resolved is not checked.
    return OpenDiskFile(path->string(), false);
  }

  base::Result<std::vector<FolderEntry>> List(std::string_view name) const override {
    auto path = resolve(name);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::directory_iterator it(*path, ec);
    if (ec) return std::unexpected(systemError("list", *path, ec.value()));
    std::vector<FolderEntry> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(systemError("list", *path, ec.value()));
      std::error_code typeError;
      const std::string entryName = it->path().filename().string();
      if (base::IsPartialFileName(entryName)) continue;
      entries.push_back({entryName, it->is_directory(typeError)});
    }
    if (ec) return std::unexpected(systemError("list", *path, ec.value()));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
  }

 private:
  // The real path of a name under the root, every symbolic link followed, or
  // a refusal when that path is not inside the root's own real path.
  base::Result<fs::path> resolve(std::string_view name) const {
    // A NUL would cut the name short at the system call.
    if (name.find('\0') != std::string_view::npos) return base::Fail(std::string(kFileNotExist));
    while (name.starts_with('/')) name.remove_prefix(1);
    std::error_code ec;
    const fs::path folder = withoutTrailingSlash(fs::weakly_canonical(root_, ec));
    if (ec) return std::unexpected(systemError("resolve", root_, ec.value()));
    const fs::path path = withoutTrailingSlash(fs::weakly_canonical(folder / fs::path(name), ec));
    if (ec) return std::unexpected(systemError("resolve", folder / fs::path(name), ec.value()));
    if (!isWithin(path, folder)) {
      return base::FailWrap(fmt::format("{} leads outside {}", name, folder.string()),
                            base::Error(std::string(kFilePermission)));
    }
    return path;
  }

  fs::path root_;
};

}  // namespace

base::Result<std::unique_ptr<OpenFile>> OpenDiskFile(const std::string& path, bool followLinks) {
  // Non-blocking, so that a FIFO cannot hold the request forever (it is not
  // a file we serve anyway).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(systemError("stat", path, error));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(systemError("open", path, ENOENT));
  }
  FileInfo info;
  info.isFolder = S_ISDIR(st.st_mode);
  info.size = info.isFolder ? 0 : static_cast<uint64_t>(st.st_size);
  info.modified = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::make_unique<DiskFile>(fd, info);
}

std::unique_ptr<FileSource> FolderFileSource(std::string root) { return std::make_unique<FolderSource>(std::move(root)); }

}  // namespace web
