#pragma once

// Pictures (logos, stickers, signatures) stamped onto chosen pages of a PDF.
//
// Placement of one picture on its page, all in points:
//   size       relative to the page (its crop box, else its media box): with width > 0 the factor
//              is 1.0, else 0.5; a picture at least as wide as high gets factor x the page's width,
//              a higher one factor x the page's height; proportions are kept (height is not used)
//   rotation   with rotation != 0, that many degrees counter-clockwise (-180 to 180, else an
//              error); with 0, along the page's diagonal from lower left to upper right:
//              atan(page height / page width) in degrees, less 90 when the sized picture is
//              higher than wide
//   position   the rotated picture's bounding box has its lower-left corner at the page's
//              lower-left corner moved by x to the right and y up; it turns about its centre
//   opacity    strictly between 0 and 1 through a graphics state (fill and stroke alpha);
//              otherwise fully opaque
//   layer      on top of the page's content; a picture's own transparency becomes a soft mask
//   precision  x, y, rotation and opacity count to two decimals
// One picture per page: a later item for the same page replaces an earlier one.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/error.h"
#include "printer/pdf_pages.h"

namespace printer {

// Pictures larger than this are refused before they are decoded, and so are
// more pictures than kMaxPictures, or more pixels in all than
// kMaxTotalPixels, in one stamping: each decoded picture is held whole (four
// bytes a pixel) until the document is written.
inline constexpr int64_t kMaxImagePixels = 25'000'000;
inline constexpr size_t kMaxPictures = 20;
inline constexpr int64_t kMaxTotalPixels = 30'000'000;

// Carried by the error of a stamping refused for the limits above (look for
// it with Error::As): the caller asked for too much, nothing went wrong.
struct PictureLimitExceeded {};

struct WatermarkItem {
  std::string ImageContent;  // the picture's bytes, used instead of ImagePath when set
  std::string ImagePath;
  int64_t Page = 0;  // from 1
  double X = 0;
  double Y = 0;
  double Width = 0;  // only its sign counts
  double Height = 0;
  double Opacity = 0;
  double Rotation = 0;

  static constexpr auto jsonFields() {
    using api::field;
    using W = WatermarkItem;
    return std::tuple{field("page", &W::Page),        field("x", &W::X),           field("y", &W::Y),
                      field("width", &W::Width),      field("height", &W::Height), field("opacity", &W::Opacity),
                      field("rotation", &W::Rotation)};
  }
};

// The matrix that maps the picture's unit square onto the page.
struct ImageMatrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
base::Result<ImageMatrix> imagePlacement(const PageBox& page, int imageWidth, int imageHeight,
                                         const WatermarkItem& item);

// Stamps the pictures onto the input PDF, writing the output. Fails with
// "failed to create watermark config for page %d: %v" for an item whose
// picture cannot be read, is too large or whose rotation is out of range,
// for pictures beyond the limits, for a page beyond the document, without
// any item, or with the PDF library's error. All of these are the caller's
// (causedByInput of route_errors.h), damage anywhere in the input PDF
// included (found as it is read whole before the stamp), but a picture file
// or output that cannot be read or written. Memory the pictures took is given back to the
// system afterwards.
base::Status AddWatermarks(const std::string& inputPath, const std::string& outputPath,
                           const std::vector<WatermarkItem>& items);

}  // namespace printer
