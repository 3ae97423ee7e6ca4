#pragma once

// Pictures made for the tray tests, in each format the tray decodes.

#include <cstdint>
#include <string>
#include <vector>

#include "app/tray_icon.h"

namespace traytest {

// A picture of one colour.
app::RGBAImage Filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);

std::string EncodePNG(const app::RGBAImage& image);
std::string EncodeJPEG(const app::RGBAImage& image);
std::string EncodeWebP(const app::RGBAImage& image);
std::string EncodeTIFF(const app::RGBAImage& image);

// The PNG inside a one-entry ICO file, decoded.
app::RGBAImage IconPicture(const std::string& ico);

}  // namespace traytest
