/*
 * Lists entries two levels below dataDir/scratch whose names begin with prefix, sorted as full
 * path strings.
 */
#include "support/scratch_folders.h"

#include <algorithm>

namespace testsupport {

std::vector<std::string> ScratchFolders(const std::filesystem::path& dataDir, const std::string& prefix) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  // Errors end a loop quietly: no scratch folder gives an empty list, and a run entry that cannot
  // be listed is passed over.
  for (fs::directory_iterator run(dataDir / "scratch", ec), end; !ec && run != end; run.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator it(run->path(), inner), last; !inner && it != last; it.increment(inner)) {
      if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace testsupport
