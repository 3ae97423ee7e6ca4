#pragma once

// The service's scratch folders: a downloaded source waiting for its
// encode, print jobs' files, combined videos of remote sources, encoder
// probes (not a cut's parts: they go beside their clip, base/partial_file.h,
// so that a full data disk never stops a clip). They live in the data
// folder, not in the machine's temporary folder that every program shares:
//
//   <data folder>/scratch/            mode 0700
//     run-XXXXXX/                     one per running process, locked while it lives
//       transcode_XXXXXX/ ...         the folders the modules make
//
// A process that is killed leaves its run folder; the next start removes
// the run folders that no living process holds, so it takes what earlier
// runs left and never a folder another instance (of this data folder or
// another one) is working in.

#include <string>

#include "base/error.h"

namespace app {

// A new private folder "<prefix>XXXXXX" in this process's run folder (made,
// with the scratch folder, on first use).
base::Result<std::string> MakeScratchFolder(const std::string& prefix);

// Removes the run folders of the data folder's scratch folder that no
// running process holds. Returns how many went.
int RemoveLeftoverScratchFolders();

}  // namespace app
