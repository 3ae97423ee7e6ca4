/*
 * Presents a span of embedded files as a read-only FileSource. The constructor builds a path index
 * and a folder tree once. Open then hands out in-memory views of files or folder markers, and List
 * reads the tree.
 */
#include <map>

#include "web/file_source.h"

namespace web {

namespace {

// Views bytes it does not own, so the embedded data must outlive it. The form with no arguments
// stands for a folder: its size stays zero and its reads fail.
class EmbeddedFile : public OpenFile {
 public:
  explicit EmbeddedFile(std::string_view data) : data_(data) { info_.size = data.size(); }
  EmbeddedFile() { info_.isFolder = true; }

  const FileInfo& Info() const override { return info_; }
  base::Result<size_t> ReadAt(uint64_t offset, char* buf, size_t size) override {
    if (info_.isFolder) return base::Fail("read of a folder");
    if (offset >= data_.size()) return 0;
    // Copies at most size bytes, fewer near the end; an offset at or past the end reads 0, which
    // copyRange takes as the end of the file.
    return data_.copy(buf, size, offset);
  }

 private:
  std::string_view data_;
  FileInfo info_;
};

// The embedded files as a tree: files by path, and every folder (the root is
// "") with its entries by name.
class EmbeddedSource : public FileSource {
 public:
  explicit EmbeddedSource(std::span<const base::EmbeddedFile> embedded) {
    // The root exists even when there are no files, so Open("/") and List("/") still work.
    folders_[""];
    for (const base::EmbeddedFile& file : embedded) {
      std::string path(file.path);
      files_[path] = file.data;
      // Enter the file in its folder, and each folder on the way in its parent.
      bool isFolder = false;
      // Example: "assets/js/app.js" enters app.js as a file under "assets/js", js as a folder
      // under "assets", and assets as a folder under the root.
      while (true) {
        const size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        folders_[parent][path.substr(slash == std::string::npos ? 0 : slash + 1)] = isFolder;
        if (parent.empty()) break;
        path = parent;
        isFolder = true;
      }
    }
  }

  base::Result<std::unique_ptr<OpenFile>> Open(std::string_view name) const override {
    const std::string_view key = keyOf(name);
    if (const auto file = files_.find(key); file != files_.end()) return std::make_unique<EmbeddedFile>(file->second);
    if (folders_.contains(key)) return std::make_unique<EmbeddedFile>();
    return base::Fail(std::string(kFileNotExist));
  }

  base::Result<std::vector<FolderEntry>> List(std::string_view name) const override {
    const auto folder = folders_.find(keyOf(name));
    if (folder == folders_.end()) return base::Fail(std::string(kFileNotExist));
    std::vector<FolderEntry> entries;
    for (const auto& [entryName, isFolder] : folder->second) entries.push_back({entryName, isFolder});
    return entries;
  }

 private:
  // One leading slash is dropped, so "/index.html" and "index.html" find the same entry.
  static std::string_view keyOf(std::string_view name) { return name.starts_with('/') ? name.substr(1) : name; }

  std::map<std::string, std::string_view, std::less<>> files_;
  // Each folder's inner map keeps its entries sorted, so listings come out in name order.
  std::map<std::string, std::map<std::string, bool>, std::less<>> folders_;
};

}  // namespace

std::shared_ptr<const FileSource> EmbeddedFileSource(std::span<const base::EmbeddedFile> files) {
  return std::make_shared<EmbeddedSource>(files);
}

}  // namespace web
