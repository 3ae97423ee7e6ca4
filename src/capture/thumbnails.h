#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace capture {

// Camera pictures are JPEG data URLs. The last picture of each stream is held
// in memory (never pruned, lost at exit) and as a file in the folder
// "thumbnails" of the data folder, named by the SHA-256 of its key so that no
// stream address (and no password in one) appears in a file name. A key is a
// camera id or a source followed by "_" and a role ("main" or "sub").

inline constexpr std::string_view kJPEGDataURLPrefix = "data:image/jpeg;base64,";

struct CachedThumbnail {
  std::string data;  // the data URL; empty for none
  base::Time time;   // when the picture was taken
};

std::string thumbnailKey(std::string_view idOrSource, std::string_view role);
std::string JPEGDataURL(std::string_view jpeg);

void cacheThumbnail(const std::string& key, const CachedThumbnail& thumbnail);
std::optional<CachedThumbnail> cachedThumbnail(const std::string& key);
// The picture under the camera's key for the role, else the one under the
// source's key (possibly empty).
CachedThumbnail cachedThumbnailForCameraOrSource(const std::string& cameraID, const std::string& source,
                                                 const std::string& role);

// The file of a stored picture of name (a camera id or a source); the folder
// is created (0755) when missing.
std::string getThumbnailPath(const std::string& name);
// Writes the picture (0644); failures are ignored.
void writeThumbnailFile(const std::string& name, std::string_view jpeg);
// The stored picture with its file's modification time.
struct StoredThumbnail {
  std::string jpeg;
  base::Time time;
};
std::optional<StoredThumbnail> readThumbnailFile(const std::string& name);

// One raw yuv420p frame (the picture of a code-reading capture) becomes the
// camera's picture for both roles; a frame shorter than width × height × 3/2
// bytes is ignored.
void UpdateThumbnailFromYUV(const std::string& cameraID, int width, int height, std::string_view frame);

// A preview sent by the browser engine becomes the source's picture for both
// roles; a data URL whose Base64 does not decode is ignored.
void cacheWebcamPreview(const std::string& source, const std::string& dataURL);

// The bytes of a data URL; "invalid base64 format" when it holds no ",".
base::Result<std::string> decodeBase64Image(std::string_view dataURL);

// A dark 320 × 180 picture for a camera that never gave one; the same data
// URL on every call.
const std::string& getDefaultPlaceholderThumbnail();

// JPEG of an RGB picture (3 bytes a pixel, rows of width pixels).
base::Result<std::string> EncodeJPEG(const std::string& rgb, int width, int height, int quality);

}  // namespace capture
