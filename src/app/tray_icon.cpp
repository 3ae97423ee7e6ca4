/*
 * Turns picture bytes into 16-pixel-square ICO icons for the tray. DecodeTrayPicture picks a
 * decoder by the leading signature bytes, and each decoder reads the dimensions and passes
 * checkSize before decoding the pixels into 8-bit RGBA. TrayIconOf scales such an image to 16x16,
 * encodes it as PNG and wraps it in a one-entry ICO; LoadTrayIcon chains these for a file and
 * falls back to the transparent icon on any failure.
 */
#include "app/tray_icon.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/types.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/process.h"

namespace app {

namespace {

constexpr int kIconSide = 16;
constexpr size_t kMaxIconFileBytes = 10 * 1024 * 1024;

enum class PictureFormat { Unknown, PNG, JPEG, WebP, TIFF };

PictureFormat formatOf(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return PictureFormat::PNG;
  if (bytes.starts_with("\xff\xd8\xff")) return PictureFormat::JPEG;
  // WebP is a RIFF container with WEBP at offset 8, so 12 bytes are required before the substr.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return PictureFormat::WebP;
  // Explicit lengths keep the NUL bytes in the signatures, which a plain literal would end at.
  if (bytes.starts_with(std::string_view("II*\0", 4)) || bytes.starts_with(std::string_view("MM\0*", 4))) {
    return PictureFormat::TIFF;
  }
  return PictureFormat::Unknown;
}

base::Status checkSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return base::Fail("image: empty picture");
  if (width > kMaxTrayPictureSide || height > kMaxTrayPictureSide) {
    return base::Failf("image: {}x{} is larger than {} pixels a side", width, height, kMaxTrayPictureSide);
  }
  return base::Ok();
}

base::Result<RGBAImage> decodeWithStb(std::string_view bytes) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // stb takes an int length; longer input is read only up to INT32_MAX bytes.
  const int length = static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX));
  int width = 0, height = 0, channels = 0;
  if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) {
    return base::Failf("image: {}", stbi_failure_reason());
  }
  if (auto fits = checkSize(width, height); !fits) return std::unexpected(fits.error());
  // 4 asks stb for RGBA whatever the source has, so the copy below is width*height*4 bytes, e.g.
  // 100x50 gives 20000.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 4),
                                                   stbi_image_free);
  if (!pixels) return base::Failf("image: {}", stbi_failure_reason());
  RGBAImage image{width, height, {}};
  image.pixels.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * height * 4);
  return image;
}

base::Result<RGBAImage> decodeWebP(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int width = 0, height = 0;
  if (WebPGetInfo(data, bytes.size(), &width, &height) == 0) return base::Fail("image: invalid WebP picture");
  if (auto fits = checkSize(width, height); !fits) return std::unexpected(fits.error());
  std::unique_ptr<uint8_t, void (*)(void*)> pixels(WebPDecodeRGBA(data, bytes.size(), &width, &height), WebPFree);
  if (!pixels) return base::Fail("image: invalid WebP picture");
  RGBAImage image{width, height, {}};
  image.pixels.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * height * 4);
  return image;
}

// libtiff reads through callbacks; these read from the bytes in memory.
struct MemoryFile {
  std::string_view bytes;
  // The read offset; a seek may move it past the end, and reads there return nothing.
  toff_t at = 0;
};

tsize_t tiffRead(thandle_t handle, tdata_t buffer, tsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  const toff_t left = file->at < file->bytes.size() ? file->bytes.size() - file->at : 0;
  const auto count = static_cast<size_t>(std::min<toff_t>(left, static_cast<toff_t>(size)));
  // count is clamped to the bytes left, e.g. a 10-byte read at offset 6 of 12 bytes copies 6.
  std::memcpy(buffer, file->bytes.data() + file->at, count);
  file->at += count;
  return static_cast<tsize_t>(count);
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  const toff_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
  file->at = base + offset;
  return file->at;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

base::Result<RGBAImage> decodeTIFF(std::string_view bytes) {
  // libtiff reports to standard error unless told otherwise.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    // A null handler silences libtiff's messages for the whole process, set once.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  MemoryFile file{bytes};
  // "r" opens for reading and "m" turns off mapping; tiff is declared after file, so it is closed
  // before file goes out of scope.
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(
      TIFFClientOpen("picture", "rm", &file, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap, tiffUnmap),
      TIFFClose);
  if (!tiff) return base::Fail("image: invalid TIFF picture");
  uint32_t width = 0, height = 0;
  // Results are unchecked: a missing tag leaves 0, which checkSize refuses as an empty picture.
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  if (auto fits = checkSize(width, height); !fits) return std::unexpected(fits.error());
  // Allocated only after checkSize, one packed uint32_t per pixel.
  std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
  // ORIENTATION_TOPLEFT puts the first row at the top, as the other decoders do; the last argument
  // 0 lets the read go on past errors.
  if (TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0) == 0) {
    return base::Fail("image: invalid TIFF picture");
  }
  RGBAImage image{static_cast<int>(width), static_cast<int>(height), {}};
  image.pixels.reserve(raster.size() * 4);
  // TIFFGetR and the others take each channel out of the packed value, giving the same RGBA byte
  // order as stb and WebP.
  for (uint32_t pixel : raster) {
    image.pixels.insert(image.pixels.end(),
                        {static_cast<uint8_t>(TIFFGetR(pixel)), static_cast<uint8_t>(TIFFGetG(pixel)),
                         static_cast<uint8_t>(TIFFGetB(pixel)), static_cast<uint8_t>(TIFFGetA(pixel))});
  }
  return image;
}

void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

void putLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

base::Result<std::string> iconOfPixels(const uint8_t* pixels) {
  std::string png;
  // The row stride is 16*4 = 64 bytes; an empty result counts as failure too.
  if (stbi_write_png_to_func(appendBytes, &png, kIconSide, kIconSide, 4, pixels, kIconSide * 4) == 0 || png.empty()) {
    return base::Fail("png: cannot encode the icon");
  }
  return WrapAsIco(png);
}

}  // namespace

base::Result<RGBAImage> DecodeTrayPicture(std::string_view bytes) {
  switch (formatOf(bytes)) {
    case PictureFormat::PNG:
    case PictureFormat::JPEG: return decodeWithStb(bytes);
    case PictureFormat::WebP: return decodeWebP(bytes);
    case PictureFormat::TIFF: return decodeTIFF(bytes);
    case PictureFormat::Unknown: break;
  }
  return base::Fail("image: unknown format");
}

// A 6-byte header (reserved 0, type 1 for an icon, one image) and one 16-byte directory entry make
// 22 bytes, so the PNG starts at offset 22; the entry holds width and height 16, colour count and
// reserved 0, one plane, 32 bits per pixel, then the PNG's length.
std::string WrapAsIco(std::string_view png) {
  std::string ico;
  ico.reserve(22 + png.size());
  putLittleEndian(ico, 0, 2);
  putLittleEndian(ico, 1, 2);
  putLittleEndian(ico, 1, 2);
  ico.push_back(static_cast<char>(kIconSide));
  ico.push_back(static_cast<char>(kIconSide));
  ico.push_back(0);
  ico.push_back(0);
  putLittleEndian(ico, 1, 2);
  putLittleEndian(ico, 32, 2);
  putLittleEndian(ico, static_cast<uint32_t>(png.size()), 4);
  putLittleEndian(ico, 22, 4);
  ico.append(png);
  return ico;
}

base::Result<std::string> TrayIconOf(const RGBAImage& image) {
  // Any source size is stretched to 16x16 without keeping its aspect: 64x32 shrinks by 4 across
  // and by 2 down.
  uint8_t scaled[kIconSide * kIconSide * 4] = {};
  // Four channels with alpha at index 3 and flags 0, so stb treats the alpha as not premultiplied;
  // triangle filter, edges clamped, linear colour space.
  if (stbir_resize_uint8_generic(image.pixels.data(), image.width, image.height, image.width * 4, scaled, kIconSide,
                                 kIconSide, kIconSide * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                 STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
    return base::Fail("image: cannot scale the picture");
  }
  return iconOfPixels(scaled);
}

std::string TransparentTrayIcon() {
  // Made once and shared by every caller; if encoding fails, an ICO header with no image data is
  // kept instead.
  static const std::string icon = [] {
    const uint8_t clear[kIconSide * kIconSide * 4] = {};
    auto made = iconOfPixels(clear);
    return made ? *made : WrapAsIco("");
  }();
  return icon;
}

std::string LoadTrayIcon(const std::string& path) {
  auto bytes = platform::ReadSmallFile(path);
  // Missing, unreadable or oversized files, like undecodable ones below, give the transparent
  // icon, so the result is never empty.
  if (!bytes || bytes->size() > kMaxIconFileBytes) return TransparentTrayIcon();
  auto image = DecodeTrayPicture(*bytes);
  if (!image) return TransparentTrayIcon();
  auto icon = TrayIconOf(*image);
  return icon ? *icon : TransparentTrayIcon();
}

}  // namespace app
