#pragma once

// Code readers for camera pictures: QR codes and the one-dimensional
// symbologies Code 128, EAN-13 and Code 39, chosen by a camera's scan mode.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/camera.h"

namespace qr {

enum class Symbology { QRCode, Code128, EAN13, Code39 };

// An 8-bit grey picture, read in place (never copied).
struct GreyImage {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next; 0: the width
};

struct DecodeHints {
  bool tryHarder = false;  // look at every row and turned pictures too
};

// One code read from a picture.
struct Detection {
  std::string text;
  Symbology symbology = Symbology::QRCode;
  // The code's corners in pixels of the picture, in the decoder's order
  // (top left, top right, bottom right, bottom left).
  std::vector<models::Point> points;
};

// Why nothing was read: "not found", or for a one-dimensional code that the
// filter rejected, "barcode too short" or "garbage barcode detected".
class CodeReader {
 public:
  virtual ~CodeReader() = default;
  virtual base::Result<Detection> Decode(const GreyImage& image, const DecodeHints& hints) const = 0;
  base::Result<Detection> DecodeWithoutHints(const GreyImage& image) const { return Decode(image, {}); }
};

// Tries its symbologies in order; the first acceptable result wins. A QR code
// is always acceptable. A one-dimensional text must be longer than 4 bytes
// (or read "QR" or "NONE" in any case, the scan-mode command codes) and hold
// only letters, digits, "-" and "_"; anything else counts as not read and the
// next symbology is tried. With none acceptable, the last error is returned.
class MultiReader final : public CodeReader {
 public:
  explicit MultiReader(std::vector<Symbology> order) : order_(std::move(order)) {}
  base::Result<Detection> Decode(const GreyImage& image, const DecodeHints& hints) const override;
  const std::vector<Symbology>& order() const { return order_; }

 private:
  std::vector<Symbology> order_;
};

// The reader for a camera's scan mode: none for "none", QR alone for "qr",
// Code 128, EAN-13 and Code 39 for "barcode", and QR, Code 128, EAN-13 and
// Code 39 for anything else (the empty mode included). Exact comparison.
std::unique_ptr<CodeReader> NewCameraReader(std::string_view scanMode);

// The 1-D filter on its own: empty when the text may pass, else the reason.
std::string_view RejectLinearText(std::string_view text);

// An uploaded picture (JPEG or PNG) and the code read from it.
struct PictureCode {
  Detection detection;
  int width = 0;
  int height = 0;
};

// Reads a JPEG or PNG picture with the reader of the scan mode and the
// try-harder hint. Fails with "scan mode none" for that mode, with
// "decode image: ..." for bytes that are no picture or one larger than 8192
// pixels a side, else as the reader does.
base::Result<PictureCode> DecodePicture(std::string_view scanMode, std::string_view encoded);

}  // namespace qr
