#pragma once

// Files on their way to their name. Every file the service produces is
// written under a partial name beside its place and renamed to its own name
// only once it is whole, so that a reader, a player or a second request
// never takes a half-written file for the finished one, and a run that is
// killed leaves the earlier file of that name as it was.
//
// The partial name of "<folder>/<name>" is "<folder>/.<name>.partial-XXXXXX"
// (six random characters): hidden, and ending in no file type, so no
// listing, clean-up or playback that looks for videos, sounds or documents
// takes it for one. A writer holds a lock on its partial file for as long as
// it lives, which tells the files of running writers (of this process or of
// another) from those a killed run left behind.
//
// A producer that needs room of its own for its pieces (a cut's parts and
// their list) works in a folder under the same rule beside its output: on
// the output's disk, hidden from every listing, locked while it works and
// removed when it is done, or by the next sweep after a kill.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Whether a file name follows the partial naming rule.
bool IsPartialFileName(std::string_view fileName);

class PartialFile {
 public:
  // A new, empty partial file (mode 0600) beside finalPath, locked.
  static Result<PartialFile> Beside(const std::string& finalPath);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Removes the partial file unless it was committed.
  ~PartialFile();

  // Where the content goes: written here through Write, or by a program
  // that opens the path itself and truncates it (FFmpeg with "-y").
  const std::string& path() const { return path_; }
  const std::string& finalPath() const { return finalPath_; }

  Status Write(std::string_view bytes);

  // Flushes the file to the disk, gives it the mode and renames it to its
  // name, over an earlier file of that name.
  Status Commit(mode_t mode = 0644);
  // The same, but an earlier file of that name stays: the rename fails and
  // the partial file is removed.
  Status CommitIfAbsent(mode_t mode = 0644);
  // Removes the partial file now.
  void Discard();

 private:
  PartialFile(int fd, std::string path, std::string finalPath);
  Status commit(mode_t mode, bool replace);
  void close();

  int fd_ = -1;
  std::string path_;
  std::string finalPath_;
};

class WorkFolder {
 public:
  // A new, empty folder (mode 0700) under the partial name of finalPath,
  // beside it, locked.
  static Result<WorkFolder> Beside(const std::string& finalPath);

  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // Removes the folder with all it holds, unless it is kept.
  ~WorkFolder();

  const std::string& path() const { return path_; }

  // Lets the folder go as it is (to be looked at): no longer locked, so
  // that the next sweep takes it.
  void Keep();

 private:
  WorkFolder(int fd, std::string path);
  void remove();
  void release();

  int fd_ = -1;
  std::string path_;
};

// Moves a file to a new name that must not exist yet: an existing file of
// that name is never replaced (the move fails instead).
Status RenameNoReplace(const std::string& from, const std::string& to);

// Removes the partial files and work folders directly in folder that no
// writer holds (what a killed run left). Returns how many went.
int RemoveAbandonedPartialFiles(const std::string& folder);

// Whether a partial file or work folder of finalPath is held by a writer
// now; those of it that nobody holds are removed (each path passed to
// onRemoved first).
bool PartialFileInUse(const std::string& finalPath, const std::function<void(const std::string&)>& onRemoved = {});

}  // namespace base
