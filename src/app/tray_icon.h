#pragma once

// The pictures of the tray: decoding a photo or an icon file, scaling it to
// 16 × 16 and wrapping the PNG in a one-entry ICO file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace app {

// Larger pictures are refused before decoding: a few bytes may claim a size
// whose pixels fill the memory.
inline constexpr int kMaxTrayPictureSide = 4096;

struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width × height × 4, rows top to bottom
};

// A PNG, JPEG, WebP or TIFF picture (told by its first bytes); any other
// bytes, or a side above kMaxTrayPictureSide, fail.
base::Result<RGBAImage> DecodeTrayPicture(std::string_view bytes);

// The PNG as a one-entry ICO file of a 16 × 16, 32-bit picture:
//   offset  size  value
//   0       2     0 (reserved)
//   2       2     1 (icon file)
//   4       2     1 (one image)
//   6       1     16 (width)
//   7       1     16 (height)
//   8       1     0 (colour count)
//   9       1     0 (reserved)
//   10      2     1 (planes)
//   12      2     32 (bits per pixel)
//   14      4     the PNG's length
//   18      4     22 (where the PNG begins)
//   22      n     the PNG
// Numbers are little-endian.
std::string WrapAsIco(std::string_view png);

// The whole picture scaled (bilinear, aspect ratio not kept) onto a
// transparent 16 × 16 picture, as PNG wrapped as ICO; fails when the PNG
// cannot be made.
base::Result<std::string> TrayIconOf(const RGBAImage& image);

// A fully transparent 16 × 16 icon.
std::string TransparentTrayIcon();

// The icon of a picture file; the transparent icon when the file cannot be
// read or decoded.
std::string LoadTrayIcon(const std::string& path);

}  // namespace app
