#pragma once

// The storage folder of proof videos and the search for a proof's local file.

#include <string>

#include "base/error.h"
#include "models/cloud_media_metadata.h"

namespace media {

// The chosen storage folder, or "KIVANDOR_VIDEOS" in the home folder when
// none was chosen ("" when the home folder is unknown). Not created here.
std::string GetStoragePath();
// Keeps the path in use and stores it in the settings; the path stays in use
// even when storing fails.
base::Status saveConfigPath(const std::string& path);
// Reads the stored folder at start-up.
void loadConfig();

// The local file of a cloud record, or "": the record's own path when it
// names a file, else the file in the storage folder's day folder of its
// record time. With checkHash, a file whose xxHash differs from the record's
// (when the record has one) is not taken.
std::string FindLocalFileSmart(bool checkHash, const models::CloudMediaMetadata& media);
std::string FindLocalFileByMetadata(const models::CloudMediaMetadata& media);

}  // namespace media
