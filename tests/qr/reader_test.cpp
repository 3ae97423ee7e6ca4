// The code readers on pictures drawn with the decoder library's own writer.

#include <stb/stb_image_write.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qr/code_pictures.h"
#include "qr/reader.h"

namespace {

using ZXing::BarcodeFormat;
using qrtest::Placed;

// Every picture here is 640 × 360. The Decode call below passes kWidth as the row stride because
// GreyPicture packs its rows with no padding.
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Where codes go in a 640 × 360 picture: one in the middle, or, when a case
// shows two, one in the upper and one in the lower half.
Placed qrCode(std::string text) { return {BarcodeFormat::QRCode, std::move(text), 230, 70, 220, 220}; }
// A linear code gets a wide 440 × 100 box at (100, 130), and GreyPicture fills the box's whole
// height with bars.
Placed linear(BarcodeFormat format, std::string text) { return {format, std::move(text), 100, 130, 440, 100}; }
// This cuts a code's box to 160 pixels high; a QR code also becomes 160 wide at x 240, centred in
// 640. With top 10 the box spans y 10 to 170, and with 190 it spans 190 to 350, so the two halves
// never overlap.
Placed inHalf(Placed code, int top) {
  code.height = 160;
  if (code.format == BarcodeFormat::QRCode) code.width = 160, code.x = 240;
  code.y = top;
  return code;
}
Placed upper(Placed code) { return inHalf(std::move(code), 10); }
Placed lower(Placed code) { return inHalf(std::move(code), 190); }

// One row of the table. text empty means a miss whose message must equal error; otherwise winner
// indexes the placed code whose box must hold all four corners.
struct Case {
  std::string name;
  std::string scanMode;
  std::vector<Placed> codes;
  std::string text;           // what is read; empty: nothing
  std::string error;          // else why not
  // nullopt is used only where nothing is placed, so there is no box to check.
  std::optional<size_t> winner = 0;  // the code read, for its position
};

TEST(Reader, EachScanModeReadsItsSymbologiesAndFiltersOneDimensionalTexts) {
  const std::vector<Case> cases = {
      {"qr mode reads a QR code", "qr", {qrCode("ORDER-1001")}, "ORDER-1001", ""},
      {"qr mode ignores a barcode", "qr", {linear(BarcodeFormat::Code128, "SPX0123456789")}, "", "not found"},
      {"barcode mode ignores a QR code", "barcode", {qrCode("ORDER-1001")}, "", "not found"},
      {"barcode mode reads Code 128", "barcode", {linear(BarcodeFormat::Code128, "SPX0123456789")}, "SPX0123456789",
       ""},
      {"barcode mode reads EAN-13", "barcode", {linear(BarcodeFormat::EAN13, "5901234123457")}, "5901234123457", ""},
      {"barcode mode reads Code 39", "barcode", {linear(BarcodeFormat::Code39, "SKU-12345")}, "SKU-12345", ""},
      {"barcode mode prefers the barcode over a QR code beside it",
       "barcode",
       {upper(linear(BarcodeFormat::EAN13, "5901234123457")), lower(qrCode("ORDER-1001"))},
       "5901234123457",
       ""},
      // The one-dimensional filter.
      {"four characters are too short", "barcode", {linear(BarcodeFormat::Code39, "AB12")}, "", "barcode too short"},
      {"a short text rejected by Code 128 leaves the next reader's error", "barcode",
       {linear(BarcodeFormat::Code128, "1234")}, "", "not found"},
      {"the command code qr passes the length test", "barcode", {linear(BarcodeFormat::Code128, "qr")}, "qr", ""},
      {"the command code None passes the length test", "barcode", {linear(BarcodeFormat::Code128, "None")}, "None",
       ""},
      {"letters, digits, hyphen and underscore pass", "barcode", {linear(BarcodeFormat::Code128, "AB12-_x")},
       "AB12-_x", ""},
      {"a space makes it garbage", "barcode", {linear(BarcodeFormat::Code39, "AB 12")}, "",
       "garbage barcode detected"},
      {"a garbage Code 128 gives way to the Code 39 below it",
       "barcode",
       {upper(linear(BarcodeFormat::Code128, "AB 12")), lower(linear(BarcodeFormat::Code39, "SKU-12345"))},
       "SKU-12345",
       "",
       1},
      {"a QR code is never filtered", "qr", {qrCode("a b")}, "a b", ""},
      // Every other mode reads all four, QR first.
      {"the empty mode reads QR", "", {qrCode("ORDER-1001")}, "ORDER-1001", ""},
      {"the empty mode reads Code 39", "", {linear(BarcodeFormat::Code39, "SKU-12345")}, "SKU-12345", ""},
      {"modes compare exactly: QR reads everything", "QR", {linear(BarcodeFormat::Code128, "SPX0123456789")},
       "SPX0123456789", ""},
      {"a QR code wins over a barcode in the same picture",
       "auto",
       {upper(linear(BarcodeFormat::Code128, "SPX0123456789")), lower(qrCode("ORDER-1001"))},
       "ORDER-1001",
       "",
       1},
      {"nothing in view", "", {}, "", "not found", std::nullopt},
  };

  // Each row draws a fresh picture and builds a fresh reader, so nothing carries over between
  // rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string grey = qrtest::GreyPicture(kWidth, kHeight, c.codes);
    auto reader = qr::NewCameraReader(c.scanMode);
    ASSERT_TRUE(reader);
    // The view is the luminance plane alone: data, width, height and a stride equal to the width.
    // tryHarder asks the decoder for its slower, more thorough search.
    auto read = reader->Decode({reinterpret_cast<const uint8_t*>(grey.data()), kWidth, kHeight, kWidth},
                               {.tryHarder = true});
    if (c.text.empty()) {
      // The text after << is built only when the assertion fails, which is exactly when read holds
      // a value to print.
      ASSERT_FALSE(read) << "read " << read->text;
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->text, c.text);
    // The corners lie on the code that was read.
    const Placed& winner = c.codes.at(*c.winner);
    ASSERT_EQ(read->points.size(), 4u);
    for (const models::Point& p : read->points) {
      EXPECT_GE(p.x, winner.x);
      EXPECT_LE(p.x, winner.x + winner.width);
      EXPECT_GE(p.y, winner.y);
      EXPECT_LE(p.y, winner.y + winner.height);
    }
  }
  // The mode "none" gives no reader at all, not a reader that finds nothing.
  EXPECT_EQ(qr::NewCameraReader("none"), nullptr);
}

TEST(Reader, LinearFilterRules) {
  // RejectLinearText returns an empty string to accept, else the reason. The rows show that fewer
  // than five characters is too short, unless the text is qr or none in any letter case; "NON" is
  // still too short. Only letters, digits, hyphen and underscore may appear, so a space, a slash
  // or non-ASCII bytes make it garbage.
  const std::pair<std::string, std::string> cases[] = {
      {"12345", ""},          {"1234", "barcode too short"}, {"", "barcode too short"},
      {"QR", ""},             {"qR", ""},                     {"nOnE", ""},
      {"NON", "barcode too short"}, {"AB12-_x", ""},          {"AB 12", "garbage barcode detected"},
      {"ABCDE\xC3\xA9", "garbage barcode detected"},          {"SPX/0001", "garbage barcode detected"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(qr::RejectLinearText(text), reason) << text;
  }
}

// stb's write callback: each chunk is appended to the std::string passed as context, so the
// encoded file builds up in memory.
void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

TEST(Reader, UploadedPicturesAreDecodedWithTheCameraReader) {
  const std::string grey = qrtest::GreyPicture(kWidth, kHeight, {qrCode("ORDER-2002")});
  std::string jpeg;
  // A single-channel greyscale JPEG at quality 85; the PNG below uses a row stride of kWidth.
  ASSERT_TRUE(stbi_write_jpg_to_func(appendBytes, &jpeg, kWidth, kHeight, 1, grey.data(), 85));
  std::string png;
  ASSERT_TRUE(stbi_write_png_to_func(appendBytes, &png, kWidth, kHeight, 1, grey.data(), kWidth));

  // Both encodings must give the same text and report the picture's own size.
  for (const std::string* picture : {&jpeg, &png}) {
    auto read = qr::DecodePicture("", *picture);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->detection.text, "ORDER-2002");
    EXPECT_EQ(read->width, kWidth);
    EXPECT_EQ(read->height, kHeight);
  }

  // Barcode mode misses the QR code, and "none" refuses with its own message. Bytes that are no
  // image, or none at all, fail at the decoding step with their own reasons.
  EXPECT_EQ(qr::DecodePicture("barcode", jpeg).error().message(), "not found");
  EXPECT_EQ(qr::DecodePicture("none", jpeg).error().message(), "scan mode none");
  EXPECT_EQ(qr::DecodePicture("", "not a picture").error().message(), "decode image: unknown image type");
  EXPECT_EQ(qr::DecodePicture("", "").error().message(), "decode image: empty picture");
  // A few bytes that claim 20000 × 20000 pixels are refused before any
  // memory is taken for them.
  std::string huge = "\x89PNG\r\n\x1a\n";
  // The PNG signature is followed by an IHDR chunk: its length 13, its type, width and height
  // fields, bit depth 8, zeros for the rest, and four zero bytes in place of the checksum.
  huge += std::string("\0\0\0\x0d", 4) + "IHDR" + std::string("\0\0\x4e\x20\0\0\x4e\x20\x08\0\0\0\0", 13) +
          std::string(4, '\0');
  EXPECT_EQ(qr::DecodePicture("", huge).error().message(), "decode image: picture too large");
}

}  // namespace
