#pragma once

// The configuration routes under /api/config/: the storage folder, its free
// space and size, and showing it to the operator.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace media {

void getConfigHandler(net::ResponseWriter& w, net::Request& r);
void getDiskUsageHandler(net::ResponseWriter& w, net::Request& r);
void getFolderSizeHandler(net::ResponseWriter& w, net::Request& r);
void setPathHandler(net::ResponseWriter& w, net::Request& r);
void openFolderHandler(net::ResponseWriter& w, net::Request& r);

// Total bytes of the files under a folder (0 for a missing folder). Folders
// we may not read are left out; another error stops the walk and is returned.
base::Result<uint64_t> getFolderStats(const std::string& folder);

}  // namespace media
