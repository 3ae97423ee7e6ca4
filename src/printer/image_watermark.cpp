/*
 * Stamps one picture onto each chosen page of a PDF. AddWatermarks first checks every item using
 * only picture headers, cached per file path, and a trial placement on a unit page. It keeps the
 * last item for each page and checks the limits over the kept items. Only then does stampPictures
 * open the document, turn each distinct picture once into an image object with an optional soft
 * mask, and append drawing operators to each page. Headers are checked again on the exact bytes
 * before any pixels are decoded.
 */
#include "printer/image_watermark.h"

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <numbers>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "platform/free_memory.h"
#include "platform/process.h"
#include "printer/pdf_drawing.h"
#include "printer/route_errors.h"

namespace printer {

namespace {

// The library's picture placement counts to two decimals.
double twoDecimals(double value) { return std::round(value * 100) / 100; }

// Owns stb's decoded pixel buffer, with channels interleaved for each pixel, and frees it with
// stbi_image_free.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
  std::unique_ptr<unsigned char, decltype(&stbi_image_free)> pixels{nullptr, stbi_image_free};
};

base::Result<std::string> pictureBytes(const WatermarkItem& item) {
  // Inline bytes win over the path. The file is read whole, and any read failure is reported as
  // "cannot read".
  if (!item.ImageContent.empty()) return item.ImageContent;
  std::optional<std::string> bytes = platform::ReadSmallFile(item.ImagePath);
  if (!bytes) return base::Failf("cannot read the picture {}", item.ImagePath);
  return std::move(*bytes);
}

base::Error limitExceeded(std::string message) {
  return base::Error::WithDetail(std::move(message), PictureLimitExceeded{});
}

// A picture's size from its header, refusing pictures too large to decode.
base::Result<std::pair<int, int>> checkedSize(bool readable, int width, int height) {
  // stb's reason describes its most recent failure, so it is read right after the failing call.
  if (!readable) return FailInput("not a picture that can be read: {}", stbi_failure_reason());
  // The product is taken in 64 bits so that a huge header cannot overflow int. For example,
  // 5000x5000 is exactly 25,000,000 and passes, while 5001x5000 fails.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxImagePixels) {
    return std::unexpected(limitExceeded(
        fmt::format("a picture of {}x{} pixels is beyond the limit of {} pixels", width, height, kMaxImagePixels)));
  }
  return std::pair{width, height};
}

base::Result<std::pair<int, int>> pictureSize(const std::string& bytes) {
  int width = 0;
  int height = 0;
  int channels = 0;
  // Only the header is parsed here; no pixels are decoded.
  const bool readable = stbi_info_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &width, &height, &channels);
  return checkedSize(readable, width, height);
}

// An item's picture size: from its content, or from the header of its file
// (read once for every item naming that file).
base::Result<std::pair<int, int>> itemPictureSize(const WatermarkItem& item,
                                                  std::map<std::string, base::Result<std::pair<int, int>>>& byPath) {
  // Inline content is not cached, so its header is parsed again for each inline item.
  if (!item.ImageContent.empty()) return pictureSize(item.ImageContent);
  // Failures are cached too, so each path is tried only once.
  if (auto known = byPath.find(item.ImagePath); known != byPath.end()) return known->second;
  int width = 0;
  int height = 0;
  int channels = 0;
  base::Result<std::pair<int, int>> size = base::Failf("cannot read the picture {}", item.ImagePath);
  // Without read permission the item gets the "cannot read" error instead of stb's reason.
  // stbi_info opens the file itself.
  if (::access(item.ImagePath.c_str(), R_OK) == 0) {
    const bool readable = stbi_info(item.ImagePath.c_str(), &width, &height, &channels);
    size = checkedSize(readable, width, height);
  }
  return byPath.emplace(item.ImagePath, size).first->second;
}

// The pictures the kept items stamp, each counted once, within the limits.
base::Status checkPictureTotals(const std::map<int64_t, const WatermarkItem*>& byPage,
                                std::map<std::string, base::Result<std::pair<int, int>>>& byPath) {
  std::map<std::string, int64_t> pixels;  // by picture
  for (const auto& [page, item] : byPage) {
    auto size = itemPictureSize(*item, byPath);
    if (!size) return std::unexpected(size.error());
    // The key is the path, or for inline items the bytes themselves. So a picture used on several
    // pages is counted once.
    pixels[item->ImageContent.empty() ? item->ImagePath : item->ImageContent] =
        static_cast<int64_t>(size->first) * size->second;
  }
  // Both limits count distinct pictures on the kept pages only. One 5000x5000 logo on every page
  // counts as 25,000,000 pixels once.
  if (pixels.size() > kMaxPictures) {
    return std::unexpected(
        limitExceeded(fmt::format("{} pictures to stamp, beyond the limit of {}", pixels.size(), kMaxPictures)));
  }
  int64_t total = 0;
  for (const auto& [picture, count] : pixels) total += count;
  if (total > kMaxTotalPixels) {
    return std::unexpected(limitExceeded(
        fmt::format("pictures of {} pixels in all, beyond the limit of {} pixels", total, kMaxTotalPixels)));
  }
  return base::Ok();
}

base::Result<Picture> decode(const std::string& bytes) {
  // The size limit is checked again on these exact bytes before the pixels are loaded.
  if (auto size = pictureSize(bytes); !size) return std::unexpected(size.error());
  Picture picture;
  // Passing 0 keeps the picture's own channel count, which imageObject needs to split colour from
  // alpha.
  picture.pixels.reset(stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size()), &picture.width, &picture.height,
                                             &picture.channels, 0));
  if (!picture.pixels) return FailInput("not a picture that can be read: {}", stbi_failure_reason());
  return picture;
}

// The samples go into the stream as given: 8 bits per component, with one grey or three RGB
// components per pixel.
QPDFObjectHandle imageStream(QPDF& pdf, const std::string& samples, int width, int height, bool colour) {
  QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, samples);
  QPDFObjectHandle dict = image.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colour ? "/DeviceRGB" : "/DeviceGray"));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  return image;
}

// The picture as an image of the document, its alpha channel as the soft
// mask.
QPDFObjectHandle imageObject(QPDF& pdf, const Picture& picture) {
  // Two- and four-channel pictures carry alpha as their last byte. A four-channel pixel splits
  // into three RGB samples and one mask byte.
  const bool alpha = picture.channels == 2 || picture.channels == 4;
  const int colours = alpha ? picture.channels - 1 : picture.channels;
  const size_t count = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height);
  std::string samples;
  std::string mask;
  samples.reserve(count * static_cast<size_t>(colours));
  if (alpha) mask.reserve(count);
  const unsigned char* pixel = picture.pixels.get();
  for (size_t i = 0; i < count; ++i, pixel += picture.channels) {
    samples.append(reinterpret_cast<const char*>(pixel), static_cast<size_t>(colours));
    if (alpha) mask.push_back(static_cast<char>(pixel[colours]));
  }
  QPDFObjectHandle image = imageStream(pdf, samples, picture.width, picture.height, colours == 3);
  // The mask is a separate grey image of the same size, referenced from /SMask.
  if (alpha) image.getDict().replaceKey("/SMask", imageStream(pdf, mask, picture.width, picture.height, false));
  return image;
}

QPDFObjectHandle opacityState(double opacity) {
  QPDFObjectHandle state = QPDFObjectHandle::newDictionary();
  state.replaceKey("/Type", QPDFObjectHandle::newName("/ExtGState"));
  // Both fill alpha (ca) and stroke alpha (CA) get the value, written to two decimals.
  state.replaceKey("/ca", QPDFObjectHandle::newReal(opacity, 2));
  state.replaceKey("/CA", QPDFObjectHandle::newReal(opacity, 2));
  return state;
}

base::Status stampPictures(const std::string& inputPath, const std::string& outputPath,
                           const std::map<int64_t, const WatermarkItem*>& byPage) {
  QPDF pdf;
  if (auto opened = openCallersPdf(pdf, inputPath); !opened) return opened;
  try {
    // Pages are listed once. Page numbers are checked here rather than in AddWatermarks, because
    // the page count is known only once the document is open.
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    std::map<std::string, QPDFObjectHandle> images;  // by picture, each decoded once
    for (const auto& [pageNumber, item] : byPage) {
      if (pageNumber < 1 || pageNumber > static_cast<int64_t>(pages.size())) {
        return FailInput("page {} is beyond the document's {} pages", pageNumber, pages.size());
      }
      // The picture's bytes are read again here, and its header again for the placement size.
      auto bytes = pictureBytes(*item);
      if (!bytes) return std::unexpected(bytes.error());
      auto size = pictureSize(*bytes);
      if (!size) return std::unexpected(size.error());
      // The key matches the one in checkPictureTotals, so a picture shared by several pages
      // becomes one indirect image object that each page references.
      const std::string key = item->ImageContent.empty() ? item->ImagePath : *bytes;
      auto known = images.find(key);
      if (known == images.end()) {
        auto picture = decode(*bytes);
        if (!picture) return std::unexpected(picture.error());
        known = images.emplace(key, pdf.makeIndirectObject(imageObject(pdf, *picture))).first;
      }

      QPDFPageObjectHelper& page = pages[static_cast<size_t>(pageNumber - 1)];
      auto placement = imagePlacement(visibleBox(page), size->first, size->second, *item);
      if (!placement) return std::unexpected(placement.error());
      std::string operators = "q ";
      // An opacity of 0, 1 or outside that range draws fully opaque with no graphics state, so
      // opacity 0 does not hide the picture.
      if (item->Opacity > 0 && item->Opacity < 1) {
        operators += addPageResource(page, "/ExtGState", "/GS", opacityState(twoDecimals(item->Opacity))) + " gs ";
      }
      const ImageMatrix& m = *placement;
      // The q/Q pair limits the matrix and the opacity to this one picture. The matrix maps the
      // image's unit square onto the placed rectangle.
      operators += pdfMatrix(m.a, m.b, m.c, m.d, m.e, m.f) + " " +
                   addPageResource(page, "/XObject", "/Im", known->second) + " Do Q";
      drawOnPage(pdf, page, operators, true);
    }
    // The output is written only after every page has been stamped. Any earlier failure returns
    // before writing.
    writePdf(pdf, outputPath);
    return base::Ok();
  } catch (const std::exception& e) {
    return std::unexpected(pdfFailure(e, inputPath));
  }
}

}  // namespace

base::Result<ImageMatrix> imagePlacement(const PageBox& page, int imageWidth, int imageHeight,
                                         const WatermarkItem& item) {
  if (imageWidth <= 0 || imageHeight <= 0) return FailInput("the picture has no pixels");
  // Only the sign of Width counts. A positive Width scales the longer side to the whole page;
  // anything else scales it to half.
  const double factor = item.Width > 0 ? 1.0 : 0.5;
  double width = 0;
  double height = 0;
  // On a 600x800 page with Width 0, a 200x100 picture gets width 300 and height 150. A 100x200
  // picture gets height 400 and width 200.
  if (imageWidth >= imageHeight) {
    width = factor * page.width;
    height = width * imageHeight / imageWidth;
  } else {
    height = factor * page.height;
    width = height * imageWidth / imageHeight;
  }
  double degrees = 0;
  // A rotation of exactly 0 means along the diagonal, not upright. Rounding happens before the
  // range check, so 180.004 rounds to 180 and passes.
  if (item.Rotation != 0) {
    degrees = twoDecimals(item.Rotation);
    if (degrees < -180 || degrees > 180) return FailInput("rotation {:.2f} is outside -180 to 180", item.Rotation);
  } else {
    // On a 600x800 page the diagonal lies at about 53.13 degrees. A picture higher than wide gets
    // about -36.87.
    degrees = std::atan2(page.height, page.width) * 180 / std::numbers::pi;
    if (height > width) degrees -= 90;
  }
  const double radians = degrees * std::numbers::pi / 180;
  const double cos = std::cos(radians);
  const double sin = std::sin(radians);
  // This is the bounding box of the rotated rectangle. For example, 300x150 turned 90 degrees
  // gives a box 150 wide and 300 high.
  const double boxWidth = std::abs(width * cos) + std::abs(height * sin);
  const double boxHeight = std::abs(width * sin) + std::abs(height * cos);
  // X and Y place the box's lower-left corner, so the centre lies half a box further on. The
  // picture turns about that centre.
  const double centreX = page.x + twoDecimals(item.X) + boxWidth / 2;
  const double centreY = page.y + twoDecimals(item.Y) + boxHeight / 2;
  ImageMatrix m;
  m.a = width * cos;
  m.b = width * sin;
  m.c = -height * sin;
  m.d = height * cos;
  // e and f move the rotated rectangle's own centre, which sits at (a+c)/2 and (b+d)/2, onto the
  // box centre.
  m.e = centreX - width / 2 * cos + height / 2 * sin;
  m.f = centreY - width / 2 * sin - height / 2 * cos;
  return m;
}

base::Status AddWatermarks(const std::string& inputPath, const std::string& outputPath,
                           const std::vector<WatermarkItem>& items) {
  // Header results by file path. They are shared with checkPictureTotals, so each file is read
  // once across both passes.
  std::map<std::string, base::Result<std::pair<int, int>>> sizes;  // by picture file
  std::map<int64_t, const WatermarkItem*> byPage;
  for (const WatermarkItem& item : items) {
    base::Status checked = base::Ok();
    if (auto size = itemPictureSize(item, sizes); !size) {
      checked = std::unexpected(size.error());
    } else if (auto placed = imagePlacement(PageBox{0, 0, 1, 1}, size->first, size->second, item); !placed) {
      checked = std::unexpected(placed.error());
    }
    if (!checked) {
      // The first failing item stops the whole stamping, and its page number goes into the
      // message.
      return std::unexpected(
          base::Wrap(fmt::format("failed to create watermark config for page {}", item.Page), checked.error()));
    }
    // Every item is checked first, including one that a later item for the same page then
    // replaces.
    byPage[item.Page] = &item;
  }
  // An empty item list is the caller's error.
  if (byPage.empty()) return FailInput("no watermarks to apply");
  if (auto within = checkPictureTotals(byPage, sizes); !within) return within;
  base::Status stamped = stampPictures(inputPath, outputPath, byPage);
  // Memory is given back whether or not the stamping succeeded.
  platform::ReturnFreeMemory();
  return stamped;
}

}  // namespace printer
