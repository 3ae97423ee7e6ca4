#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "app/tray_icon.h"
#include "support/temp_dir.h"
#include "tray_pictures.h"

namespace {

uint32_t littleEndian(const std::string& bytes, size_t offset, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

TEST(TrayIcon, WrapsThePngInAOneEntryIcoFile) {
  const std::string png(300, 'p');
  const std::string ico = app::WrapAsIco(png);
  const struct {
    size_t offset;
    int size;
    uint32_t value;
  } header[] = {
      {0, 2, 0}, {2, 2, 1},  {4, 2, 1},   {6, 1, 16},   {7, 1, 16},  {8, 1, 0},
      {9, 1, 0}, {10, 2, 1}, {12, 2, 32}, {14, 4, 300}, {18, 4, 22},
  };
  for (const auto& field : header) {
    SCOPED_TRACE(field.offset);
    EXPECT_EQ(littleEndian(ico, field.offset, field.size), field.value);
  }
  EXPECT_EQ(ico.size(), 22u + 300u);
  EXPECT_EQ(ico.substr(22), png);
  // A length above 255 shows its bytes in little-endian order.
  EXPECT_EQ(static_cast<uint8_t>(ico[14]), 300 % 256);
  EXPECT_EQ(static_cast<uint8_t>(ico[15]), 300 / 256);
}

TEST(TrayIcon, DecodesTheFourFormatsByTheirFirstBytes) {
  const app::RGBAImage red = traytest::Filled(24, 12, 200, 10, 10);
  const struct {
    const char* format;
    std::string bytes;
  } cases[] = {
      {"PNG", traytest::EncodePNG(red)},
      {"JPEG", traytest::EncodeJPEG(red)},
      {"WebP", traytest::EncodeWebP(red)},
      {"TIFF", traytest::EncodeTIFF(red)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto image = app::DecodeTrayPicture(c.bytes);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 24);
    EXPECT_EQ(image->height, 12);
    ASSERT_EQ(image->pixels.size(), 24u * 12 * 4);
    EXPECT_NEAR(image->pixels[0], 200, 4);
    EXPECT_NEAR(image->pixels[1], 10, 4);
    EXPECT_EQ(image->pixels[3], 255);
  }
}

TEST(TrayIcon, RefusesOtherBytesAndPicturesTooLarge) {
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"GIF", "GIF89a\x01\x00\x01\x00", "image: unknown format"},
      {"text", "<html>not a picture</html>", "image: unknown format"},
      {"empty", "", "image: unknown format"},
      {"cut PNG", traytest::EncodePNG(traytest::Filled(4, 4, 1, 2, 3)).substr(0, 40), ""},
      {"PNG too wide", traytest::EncodePNG(traytest::Filled(4097, 1, 1, 2, 3)),
       "image: 4097x1 is larger than 4096 pixels a side"},
      {"WebP too tall", traytest::EncodeWebP(traytest::Filled(1, 4097, 1, 2, 3)),
       "image: 1x4097 is larger than 4096 pixels a side"},
      {"TIFF too wide", traytest::EncodeTIFF(traytest::Filled(5000, 1, 1, 2, 3)),
       "image: 5000x1 is larger than 4096 pixels a side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = app::DecodeTrayPicture(c.bytes);
    ASSERT_FALSE(image);
    if (!c.error.empty()) {
      EXPECT_EQ(image.error().message(), c.error);
    }
  }
}

TEST(TrayIcon, ScalesTheWholePictureTo16By16) {
  // Left half blue, right half opaque green, 64 × 32: the aspect ratio is
  // not kept, and each half fills its half of the icon.
  app::RGBAImage picture = traytest::Filled(64, 32, 0, 0, 255);
  for (int y = 0; y < 32; ++y) {
    for (int x = 32; x < 64; ++x) {
      uint8_t* p = &picture.pixels[(static_cast<size_t>(y) * 64 + x) * 4];
      p[0] = 0, p[1] = 255, p[2] = 0;
    }
  }
  auto icon = app::TrayIconOf(picture);
  ASSERT_TRUE(icon);
  const app::RGBAImage scaled = traytest::IconPicture(*icon);
  ASSERT_EQ(scaled.width, 16);
  ASSERT_EQ(scaled.height, 16);
  const uint8_t* left = &scaled.pixels[(5 * 16 + 2) * 4];
  const uint8_t* right = &scaled.pixels[(5 * 16 + 13) * 4];
  EXPECT_EQ(std::vector<int>(left, left + 4), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{0, 255, 0, 255}));
}

TEST(TrayIcon, TheTransparentIconAndWhatFilesThatAreNoPictureGive) {
  const app::RGBAImage clear = traytest::IconPicture(app::TransparentTrayIcon());
  ASSERT_EQ(clear.width, 16);
  ASSERT_EQ(clear.height, 16);
  for (size_t i = 3; i < clear.pixels.size(); i += 4) ASSERT_EQ(clear.pixels[i], 0);

  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "text.png", "not a picture");
  testsupport::WriteFile(dir / "quit.png", traytest::EncodePNG(traytest::Filled(32, 32, 9, 9, 9)));
  EXPECT_EQ(app::LoadTrayIcon((dir / "missing.png").string()), app::TransparentTrayIcon());
  EXPECT_EQ(app::LoadTrayIcon((dir / "text.png").string()), app::TransparentTrayIcon());
  const app::RGBAImage quit = traytest::IconPicture(app::LoadTrayIcon((dir / "quit.png").string()));
  EXPECT_EQ(quit.width, 16);
  EXPECT_EQ(quit.pixels[0], 9);
  EXPECT_EQ(quit.pixels[3], 255);
}

}  // namespace
