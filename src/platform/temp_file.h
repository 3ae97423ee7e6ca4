#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// A new file of our own (mode 0600) in the temporary folder, such as an
// upload on its way: removed with the object unless it was released. Errors
// are the system's texts.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Makes "<temporary folder>/<prefix>XXXXXX<suffix>" and opens it.
  base::Status Create(std::string_view prefix, std::string_view suffix = "");
  bool created() const { return !path_.empty(); }
  base::Status Write(std::string_view data);
  base::Status Close();
  const std::string& path() const { return path_; }
  // Moved to its place: nothing left to remove.
  void Release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace platform
