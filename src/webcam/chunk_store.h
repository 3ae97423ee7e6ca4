#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "api/fields.h"
#include "base/error.h"
#include "base/time.h"

namespace webcam {

// The largest media chunk the worker page may upload.
inline constexpr size_t kMaxChunkBytes = 64 * 1024 * 1024;

// The reply of a stored chunk.
struct WebcamMediaChunk {
  std::string cameraId;
  uint64_t sequence = 0;
  base::Time startedAt;
  base::Time receivedAt;
  std::string mimeType;
  std::string path;
  int64_t size = 0;

  static constexpr auto jsonFields() {
    using C = WebcamMediaChunk;
    return std::tuple{api::field("cameraId", &C::cameraId),   api::field("sequence", &C::sequence),
                      api::field("startedAt", &C::startedAt), api::field("receivedAt", &C::receivedAt),
                      api::field("mimeType", &C::mimeType),   api::field("path", &C::path),
                      api::field("size", &C::size)};
  }
};

// "strconv.ParseUint"-style reading of an unsigned decimal 64-bit number.
base::Result<uint64_t> parseSequence(const std::string& text);

}  // namespace webcam
