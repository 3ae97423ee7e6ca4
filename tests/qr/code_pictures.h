#pragma once

// Pictures with codes in them, drawn by the decoder library's own writer, the
// way a camera would see a label: a grey, slightly noisy background with the
// code in black on a white quiet zone. Shared by the tests and the benchmark.

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qrtest {

struct Placed {
  ZXing::BarcodeFormat format;
  std::string text;
  int x = 0;  // top left corner of the code with its quiet zone
  int y = 0;
  int width = 0;
  int height = 0;
};

// The luminance plane of a width × height picture with the codes drawn in.
inline std::string GreyPicture(int width, int height, const std::vector<Placed>& codes) {
  std::string grey(static_cast<size_t>(width) * static_cast<size_t>(height), '\0');
  std::mt19937 noise(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      grey[static_cast<size_t>(y) * width + x] = static_cast<char>(90 + x * 50 / width + noise() % 24);
    }
  }
  // Each module becomes a whole number of pixels (a printed label seen
  // sharply); a one-dimensional code fills the height of its box.
  for (const Placed& code : codes) {
    const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(code.format).setMargin(0).encode(code.text, 1, 1);
    const bool linear = bits.height() == 1;
    const int quiet = linear ? 10 : 4;  // modules of white around the code
    const int scale = std::max(1, std::min(code.width / (bits.width() + 2 * quiet),
                                           linear ? code.width : code.height / (bits.height() + 2 * quiet)));
    const int boxWidth = (bits.width() + 2 * quiet) * scale;
    const int boxHeight = linear ? code.height : (bits.height() + 2 * quiet) * scale;
    for (int y = 0; y < boxHeight && code.y + y < height; ++y) {
      for (int x = 0; x < boxWidth && code.x + x < width; ++x) {
        const int mx = x / scale - quiet;
        const int my = linear ? 0 : y / scale - quiet;
        const bool inside = mx >= 0 && mx < bits.width() && (linear ? y >= scale * 2 && y < boxHeight - scale * 2
                                                                    : my >= 0 && my < bits.height());
        const bool black = inside && bits.get(mx, my);
        grey[static_cast<size_t>(code.y + y) * width + code.x + x] = static_cast<char>(black ? 25 : 230);
      }
    }
  }
  return grey;
}

// A planar yuv420p frame: the luminance plane, then both chroma planes at 128.
inline std::string YUVFrame(const std::string& grey, int width, int height) {
  const size_t chroma = 2 * static_cast<size_t>((width + 1) / 2) * static_cast<size_t>((height + 1) / 2);
  return grey + std::string(chroma, static_cast<char>(128));
}

}  // namespace qrtest
