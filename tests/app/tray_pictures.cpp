#include "tray_pictures.h"

#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/types.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace traytest {

namespace {

void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

app::RGBAImage Filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  app::RGBAImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, a});
  return image;
}

std::string EncodePNG(const app::RGBAImage& image) {
  std::string png;
  stbi_write_png_to_func(appendBytes, &png, image.width, image.height, 4, image.pixels.data(), image.width * 4);
  return png;
}

std::string EncodeJPEG(const app::RGBAImage& image) {
  std::string jpeg;
  stbi_write_jpg_to_func(appendBytes, &jpeg, image.width, image.height, 4, image.pixels.data(), 95);
  return jpeg;
}

std::string EncodeWebP(const app::RGBAImage& image) {
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), image.width, image.height, image.width * 4, &out);
  std::string webp(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return webp;
}

std::string EncodeTIFF(const app::RGBAImage& image) {
  testsupport::TempDir dir;
  const std::string path = (dir / "picture.tif").string();
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) throw std::runtime_error("cannot write a TIFF picture");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  std::vector<uint8_t> pixels = image.pixels;
  for (int row = 0; row < image.height; ++row) {
    TIFFWriteScanline(tiff, pixels.data() + static_cast<size_t>(row) * image.width * 4, static_cast<uint32_t>(row), 0);
  }
  TIFFClose(tiff);
  return testsupport::ReadFile(path);
}

app::RGBAImage IconPicture(const std::string& ico) {
  auto image = app::DecodeTrayPicture(std::string_view(ico).substr(22));
  if (!image) throw std::runtime_error(image.error().message());
  return *image;
}

}  // namespace traytest
