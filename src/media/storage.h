#pragma once

// The storage folder of proof videos and the search for a proof's local file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/cloud_media_metadata.h"

namespace media {

// The least room (MiB) the storage folder's disk must have for an order to
// be recorded: the clips of an order of several minutes from each camera of
// a station (a 1080p camera writes up to about 30 MB a minute), with room to
// spare. The storage page marks the disk as short of room below it (the
// default "min_mb" of /api/config/disk-usage), so the mark and the refusal
// of a scan agree.
inline constexpr uint64_t kMinFreeStorageMiB = 500;

// The chosen storage folder, or "KIVANDOR_VIDEOS" in the home folder when
// none was chosen ("" when the home folder is unknown). Not created here.
std::string GetStoragePath();
// The existing folder the storage folder is, or would be made in while it is
// missing (platform::NearestExistingFolder): the one whose disk its clips
// go to. Fails, with "the storage folder <path> cannot be used: <why>", when
// no clip could be made in it: a link to nothing (a disk whose mount point is
// gone), a loop of links, no folder, or a folder on its way this user cannot
// enter.
base::Result<std::string> StorageFolderOnDisk(const std::string& storage);
// Makes the storage folder when it is missing, with the folders above it, as
// the first clip would (the same modes); fails with the reason when it
// cannot be made.
base::Status MakeStorageFolder(const std::string& storage);
// Keeps the path in use and stores it in the settings; the path stays in use
// even when storing fails.
base::Status saveConfigPath(const std::string& path);
// Reads the stored folder at start-up; a stored folder that storageFolderRefusal
// refuses is not used (the default folder is).
void loadConfig();

// Why a folder cannot be the storage folder, or none when it can. Clips are
// listed, deleted, hashed and uploaded by path inside it, so it is never the
// root or home folder itself, nor a folder that is, holds or lies inside the
// data folder (database, credentials, capture history), the tools folder or
// the log folder.
std::optional<std::string> storageFolderRefusal(const std::string& path);

// The local file of a cloud record, or "": the record's own path when it
// names a file, else the file in the storage folder's day folder of its
// record time. With checkHash, a file whose xxHash differs from the record's
// (when the record has one) is not taken.
std::string FindLocalFileSmart(bool checkHash, const models::CloudMediaMetadata& media);
std::string FindLocalFileByMetadata(const models::CloudMediaMetadata& media);

// The day folders of a storage folder, "<year>/<month>/<day>" named with 4,
// 2 and 2 digits (links are not followed): where clips, transcodes, edits and
// cached copies go. Whatever else the user keeps there is not the service's.
std::vector<std::filesystem::path> StorageDayFolders(const std::filesystem::path& storage);

// Removes the partial files (base/partial_file.h) that no running writer
// holds from the storage folder and its day folders: what a killed run left
// of a clip, a transcode, an edit, a combine, a compression or a copy.
// Returns how many went.
int RemoveAbandonedOutputs();

}  // namespace media
