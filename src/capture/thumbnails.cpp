/*
 * Builds, caches and stores JPEG thumbnails for cameras and webcam sources. Raw YUV 4:2:0 frames
 * are converted to RGB, encoded with stb, and stored as data URLs in a process-wide map under a
 * shared mutex, one entry per "<id>_<role>" key. Each picture is also written to a hashed file in
 * the user config folder, which readThumbnailFile reads back with its modification time. Lookups
 * fall back from the camera key to the source key, and a grey-blue placeholder is built once for
 * callers that have nothing.
 */
#include "capture/thumbnails.h"

#include <stb/stb_image_write.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "app/app.h"
#include "base/base64.h"
#include "base/digest.h"

namespace capture {

namespace fs = std::filesystem;

namespace {

// The stb JPEG quality, from 1 to 100, used for thumbnails taken from frames.
constexpr int kYUVThumbnailQuality = 60;
constexpr int kPlaceholderWidth = 320;
constexpr int kPlaceholderHeight = 180;
constexpr int kPlaceholderQuality = 50;
constexpr unsigned char kPlaceholderColour[3] = {15, 23, 42};

// The thumbnail cache, with its own lock held only to read or replace entries.
struct ThumbnailCache {
  // Readers take the lock shared; writers replace whole entries under the exclusive lock.
  std::shared_mutex mu;
  std::map<std::string, CachedThumbnail, std::less<>> entries;
};

// Never destroyed, like the other process-wide holders, so late readers during exit still find it.
ThumbnailCache& thumbnailCache() {
  static ThumbnailCache& cache = *new ThumbnailCache();
  return cache;
}

// stb's write callback; it may be called several times, and each chunk is appended to the output
// string.
void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// The 0.5 rounds to nearest before truncation: 100.4 becomes 100, 100.6 becomes 101, and anything
// past 254.5 becomes 255.
unsigned char clampByte(double value) { return static_cast<unsigned char>(std::clamp(value + 0.5, 0.0, 255.0)); }

// JFIF's full-range conversion, the one JPEG pictures use.
std::string yuv420pToRGB(std::string_view frame, int width, int height) {
  const size_t lumaSize = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The Cb and Cr planes each hold one sample per 2x2 block. For 4x2 pixels, lumaSize is 8, the
  // stride is 2, Cb starts at 8 and Cr at 10.
  const size_t chromaStride = std::max(width / 2, 1);
  const size_t cbOffset = lumaSize;
  const size_t crOffset = lumaSize + lumaSize / 4;
  std::string rgb(lumaSize * 3, '\0');
  // An index past the end reads the frame's last byte instead; the caller has already checked that
  // the frame is at least w*h*3/2 bytes.
  auto at = [&](size_t index) { return static_cast<double>(static_cast<unsigned char>(frame[std::min(index, frame.size() - 1)])); };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Pixel (3,1) of a 4x2 frame uses chroma index 0*2 + min(1,1) = 1. The min keeps an odd last
      // column within the row.
      const size_t chroma = static_cast<size_t>(y / 2) * chromaStride + std::min<size_t>(x / 2, chromaStride - 1);
      const double luma = at(static_cast<size_t>(y) * width + x);
      const double cb = at(cbOffset + chroma) - 128.0;
      const double cr = at(crOffset + chroma) - 128.0;
      char* pixel = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
      pixel[0] = static_cast<char>(clampByte(luma + 1.402 * cr));
      pixel[1] = static_cast<char>(clampByte(luma - 0.344136 * cb - 0.714136 * cr));
      pixel[2] = static_cast<char>(clampByte(luma + 1.772 * cb));
    }
  }
  return rgb;
}

}  // namespace

// Gives, for example, "cam1_main"; a source string can be used in place of an id.
std::string thumbnailKey(std::string_view idOrSource, std::string_view role) {
  return std::string(idOrSource) + "_" + std::string(role);
}

std::string JPEGDataURL(std::string_view jpeg) { return std::string(kJPEGDataURLPrefix) + base::Base64Encode(jpeg); }

void cacheThumbnail(const std::string& key, const CachedThumbnail& thumbnail) {
  auto& cache = thumbnailCache();
  std::unique_lock lock(cache.mu);
  cache.entries[key] = thumbnail;
}

std::optional<CachedThumbnail> cachedThumbnail(const std::string& key) {
  auto& cache = thumbnailCache();
  std::shared_lock lock(cache.mu);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

// The camera's entry wins only if it holds data; otherwise the source's entry is used, and an
// empty CachedThumbnail is returned if neither exists.
CachedThumbnail cachedThumbnailForCameraOrSource(const std::string& cameraID, const std::string& source,
                                                 const std::string& role) {
  auto& cache = thumbnailCache();
  std::shared_lock lock(cache.mu);
  auto camera = cache.entries.find(thumbnailKey(cameraID, role));
  if (camera != cache.entries.end() && !camera->second.data.empty()) return camera->second;
  auto bySource = cache.entries.find(thumbnailKey(source, role));
  return bySource == cache.entries.end() ? CachedThumbnail{} : bySource->second;
}

// The name is hashed, so any camera id, device name or URL maps to a fixed-form file name. The
// folder's mode is set only when this call created it.
std::string getThumbnailPath(const std::string& name) {
  const fs::path folder = fs::path(app::UserConfigDir()) / "thumbnails";
  std::error_code ec;
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms(0755), ec);
  return (folder / (base::SHA256Hex(name) + ".jpg")).string();
}

void writeThumbnailFile(const std::string& name, std::string_view jpeg) {
  const std::string path = getThumbnailPath(name);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    // On a failed write the permissions step is skipped; a partly written file may remain.
    if (!out) return;
  }
  std::error_code ec;
  fs::permissions(path, fs::perms(0644), ec);
}

std::optional<StoredThumbnail> readThumbnailFile(const std::string& name) {
  const std::string path = getThumbnailPath(name);
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  // A missing file or an unreadable timestamp gives nothing.
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::nullopt;
  // The file clock time is converted to system time before it becomes a base::Time.
  const auto systemTime = std::chrono::file_clock::to_sys(modified);
  return StoredThumbnail{std::move(jpeg), base::Time(systemTime.time_since_epoch())};
}

base::Result<std::string> EncodeJPEG(const std::string& rgb, int width, int height, int quality) {
  std::string jpeg;
  // An empty result counts as failure too, even if stb reported success.
  if (stbi_write_jpg_to_func(appendBytes, &jpeg, width, height, 3, rgb.data(), quality) == 0 || jpeg.empty()) {
    return base::Fail("jpeg encoding failed");
  }
  return jpeg;
}

void UpdateThumbnailFromYUV(const std::string& cameraID, int width, int height, std::string_view frame) {
  if (width <= 0 || height <= 0) return;
  // For 640x480, this needs 307200 luma bytes plus two 76800-byte chroma planes, 460800 in all;
  // shorter frames are ignored.
  const size_t needed = static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
  if (frame.size() < needed) return;
  auto jpeg = EncodeJPEG(yuv420pToRGB(frame, width, height), width, height, kYUVThumbnailQuality);
  if (!jpeg) return;
  const CachedThumbnail thumbnail{JPEGDataURL(*jpeg), base::Now()};
  // Both roles get the same picture, so main and sub lookups agree.
  cacheThumbnail(thumbnailKey(cameraID, "main"), thumbnail);
  cacheThumbnail(thumbnailKey(cameraID, "sub"), thumbnail);
  writeThumbnailFile(cameraID, *jpeg);
}

void cacheWebcamPreview(const std::string& source, const std::string& dataURL) {
  if (source.empty() || dataURL.empty()) return;
  // The data URL is decoded only to check it; the cache keeps the given text as it is, and the
  // file gets the decoded bytes.
  auto bytes = decodeBase64Image(dataURL);
  if (!bytes || bytes->empty()) return;
  const CachedThumbnail thumbnail{dataURL, base::Now()};
  cacheThumbnail(thumbnailKey(source, "main"), thumbnail);
  cacheThumbnail(thumbnailKey(source, "sub"), thumbnail);
  writeThumbnailFile(source, *bytes);
}

base::Result<std::string> decodeBase64Image(std::string_view dataURL) {
  // Everything after the first comma is decoded; the text before it is not checked.
  const size_t comma = dataURL.find(',');
  if (comma == std::string_view::npos) return base::Fail("invalid base64 format");
  return base::Base64Decode(dataURL.substr(comma + 1));
}

const std::string& getDefaultPlaceholderThumbnail() {
  // Built once on first call and reused. Every pixel gets the same three colour bytes.
  static const std::string placeholder = [] {
    std::string rgb;
    rgb.reserve(kPlaceholderWidth * kPlaceholderHeight * 3);
    for (int i = 0; i < kPlaceholderWidth * kPlaceholderHeight; ++i) {
      rgb.append(reinterpret_cast<const char*>(kPlaceholderColour), 3);
    }
    auto jpeg = EncodeJPEG(rgb, kPlaceholderWidth, kPlaceholderHeight, kPlaceholderQuality);
    // If encoding fails, the bare data URL prefix is returned, with no picture data.
    return jpeg ? JPEGDataURL(*jpeg) : std::string(kJPEGDataURLPrefix);
  }();
  return placeholder;
}

}  // namespace capture
