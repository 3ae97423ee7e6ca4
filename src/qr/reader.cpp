/*
 * Reads codes from 8-bit grey pictures with ZXing and loads uploads with stb_image.
 * MultiReader::Decode calls decodeOne once per symbology in its order. QR results pass straight
 * through, while one-dimensional text must get past RejectLinearText. NewCameraReader chooses the
 * order from a scan mode. DecodePicture checks the size in the picture header before converting
 * the picture to one grey channel for such a reader.
 */
#include "qr/reader.h"

#include <ZXing/ReadBarcode.h>
#include <stb/stb_image.h>

#include <cctype>
#include <exception>

namespace qr {

namespace {

// Larger uploads are refused before decoding: a picture of a few dozen bytes
// may claim a size whose pixels fill the memory.
constexpr int kMaxPictureSide = 8192;

ZXing::BarcodeFormat formatOf(Symbology symbology) {
  switch (symbology) {
    case Symbology::QRCode: return ZXing::BarcodeFormat::QRCode;
    case Symbology::Code128: return ZXing::BarcodeFormat::Code128;
    case Symbology::EAN13: return ZXing::BarcodeFormat::EAN13;
    case Symbology::Code39: return ZXing::BarcodeFormat::Code39;
  }
  return ZXing::BarcodeFormat::None;
}

// One symbology at a time: a single-symbol read never merges results of
// several scales, which is where the decoder library's multi-symbol read can
// fail an internal check and abort the process.
base::Result<Detection> decodeOne(const GreyImage& image, Symbology symbology, const DecodeHints& hints) {
  ZXing::ImageView view(image.pixels, image.width, image.height, ZXing::ImageFormat::Lum, image.stride);
  ZXing::DecodeHints zx;
  zx.setFormats(formatOf(symbology));
  // With tryHarder set, both the full search and the turned-picture search are enabled.
  zx.setTryHarder(hints.tryHarder);
  zx.setTryRotate(hints.tryHarder);
  zx.setTryCode39ExtendedMode(false);
  zx.setValidateCode39CheckSum(false);
  // The add-on of an EAN-13 label is read as its own symbol and not appended
  // to the text, so the text stays the article number alone.
  zx.setEanAddOnSymbol(ZXing::EanAddOnSymbol::Ignore);
  ZXing::Result result;
  // A thrown decoder error becomes a "decode: ..." failure for this symbology instead of leaving
  // the function.
  try {
    result = ZXing::ReadBarcode(view, zx);
  } catch (const std::exception& e) {
    return base::Failf("decode: {}", e.what());
  }
  if (!result.isValid()) return base::Fail("not found");
  Detection detection;
  detection.text = result.text();
  detection.symbology = symbology;
  // Corners keep the decoder's order and are widened to double.
  for (const auto& corner : result.position()) {
    detection.points.push_back({static_cast<double>(corner.x), static_cast<double>(corner.y)});
  }
  return detection;
}

// Compares ASCII letters case-insensitively against an upper-case word, so "qr" and "None" match.
bool isUpperCaseOf(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
  }
  return true;
}

bool isCodeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string_view RejectLinearText(std::string_view text) {
  // Example: "AB12" (4 bytes) gives "barcode too short", "qr" passes this check, and "AB 12345"
  // fails below because of the space. Empty text counts as too short.
  if (text.size() <= 4 && !isUpperCaseOf(text, "QR") && !isUpperCaseOf(text, "NONE")) return "barcode too short";
  for (char c : text) {
    if (!isCodeCharacter(c)) return "garbage barcode detected";
  }
  return {};
}

base::Result<Detection> MultiReader::Decode(const GreyImage& image, const DecodeHints& hints) const {
  // An empty order or an empty picture returns this initial "not found".
  base::Error last("not found");
  if (image.pixels == nullptr || image.width <= 0 || image.height <= 0) return std::unexpected(last);
  for (Symbology symbology : order_) {
    auto read = decodeOne(image, symbology, hints);
    if (!read) {
      last = read.error();
      continue;
    }
    if (symbology == Symbology::QRCode) return read;
    // A rejected text becomes the last error, and the next symbology is tried. With order Code128,
    // EAN13, Code39: if Code128 reads "12" and the other two find nothing, the result is "not
    // found", the error of the last one tried.
    if (std::string_view reason = RejectLinearText(read->text); !reason.empty()) {
      last = base::Error(std::string(reason));
      continue;
    }
    return read;
  }
  return std::unexpected(last);
}

std::unique_ptr<CodeReader> NewCameraReader(std::string_view scanMode) {
  using enum Symbology;
  // Comparisons are exact, so "QR" or "None" fall through to the full four-symbology order.
  if (scanMode == "none") return nullptr;
  if (scanMode == "qr") return std::make_unique<MultiReader>(std::vector{QRCode});
  if (scanMode == "barcode") return std::make_unique<MultiReader>(std::vector{Code128, EAN13, Code39});
  return std::make_unique<MultiReader>(std::vector{QRCode, Code128, EAN13, Code39});
}

base::Result<PictureCode> DecodePicture(std::string_view scanMode, std::string_view encoded) {
  auto reader = NewCameraReader(scanMode);
  if (!reader) return base::Fail("scan mode none");
  const auto* bytes = reinterpret_cast<const stbi_uc*>(encoded.data());
  // stb takes an int length, so larger inputs become 0 and are refused as empty.
  const int length = encoded.size() > static_cast<size_t>(INT32_MAX) ? 0 : static_cast<int>(encoded.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  if (length == 0) return base::Fail("decode image: empty picture");
  // Only the header is read here, so oversized dimensions are refused before any pixel memory is
  // allocated.
  if (!stbi_info_from_memory(bytes, length, &width, &height, &channels)) {
    return base::Failf("decode image: {}", stbi_failure_reason());
  }
  if (width > kMaxPictureSide || height > kMaxPictureSide) return base::Fail("decode image: picture too large");
  // Requesting one channel makes stb convert to grey. The unique_ptr frees the buffer on every
  // return.
  std::unique_ptr<stbi_uc, void (*)(void*)> grey(stbi_load_from_memory(bytes, length, &width, &height, &channels, 1),
                                                 stbi_image_free);
  if (!grey) return base::Failf("decode image: {}", stbi_failure_reason());
  auto read = reader->Decode({grey.get(), width, height, width}, {.tryHarder = true});
  if (!read) return std::unexpected(read.error());
  // Width and height come with the detection so that callers can place its corner points.
  return PictureCode{std::move(*read), width, height};
}

}  // namespace qr
