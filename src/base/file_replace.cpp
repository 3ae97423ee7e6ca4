#include "base/file_replace.h"

#include "base/partial_file.h"

namespace base {

Status ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode) {
  auto file = PartialFile::Beside(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->Write(bytes); !written) return written;
  return file->Commit(mode);
}

}  // namespace base
