#pragma once

// What the static file server reads from: the embedded web interface or a
// folder on disk. Names are clean rooted paths ("/", "/docs/readme").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "base/time.h"

namespace web {

// Sentinels of a failed Open or List, recognised with Error::Is.
inline constexpr std::string_view kFileNotExist = "file does not exist";
inline constexpr std::string_view kFilePermission = "permission denied";

struct FileInfo {
  bool isFolder = false;
  uint64_t size = 0;
  base::Time modified;  // the zero time when unknown (embedded files)
};

struct FolderEntry {
  std::string name;
  bool isFolder = false;
};

// A file or folder held open: its details as they were when it was opened,
// and its bytes (a folder has none).
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  virtual const FileInfo& Info() const = 0;
  // Up to size bytes from offset; 0 at the end of the file.
  virtual base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t size) = 0;
  // The descriptor of a file on disk (the server may send from it
  // directly), or -1.
  virtual int fd() const { return -1; }
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual base::Result<std::unique_ptr<OpenFile>> Open(std::string_view name) const = 0;
  // The entries of a folder, sorted by name.
  virtual base::Result<std::vector<FolderEntry>> List(std::string_view name) const = 0;
};

std::shared_ptr<const FileSource> EmbeddedFileSource(std::span<const base::EmbeddedFile> files);

// The files under root (a relative root is taken against the working folder
// at each call). A name that leads outside root, through ".." or a symbolic
// link, fails with kFilePermission.
std::unique_ptr<FileSource> FolderFileSource(std::string root);

// One file or folder on disk, opened by its path (a last element that is a
// symbolic link fails unless followLinks). Fails with kFileNotExist for a
// missing entry or one that is neither file nor folder, kFilePermission when
// refused.
base::Result<std::unique_ptr<OpenFile>> OpenDiskFile(const std::string& path, bool followLinks);

}  // namespace web
