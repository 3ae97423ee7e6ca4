#pragma once

// Where a downloaded update waits for the launcher: the service hands it
// over, the launcher installs it, the service's start removes a leftover.

namespace archive {

// The archive's file name; the launcher looks for it in the temporary
// folder unless the hand-off names another place.
inline constexpr const char* kUpdateArchiveName = "Kivandor.zip";

// The hand-off starts the launcher with this variable naming the archive it
// downloaded into a private folder of its own.
inline constexpr const char* kUpdateArchiveVariable = "KIVANDOR_UPDATE_ARCHIVE";

}  // namespace archive
