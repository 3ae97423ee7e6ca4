/*
 * Stamps the pages of a watermark PDF onto each page of a label PDF through qpdf, and gives the
 * label's first-page size in inches for the renderer. WatermarkPdf::Read loads the watermark once
 * into a shared Document. stampPages then opens the label, copies each watermark page it needs
 * into the label as a form XObject, and draws that form scaled and centred on each label page
 * before writing the output.
 */
#include "printer/pdf_stamp.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <vector>

#include "printer/pdf_drawing.h"
#include "printer/pdf_pages.h"

namespace printer {

// The QPDF and its page helpers are held together, so copies of a WatermarkPdf share one read
// document.
struct WatermarkPdf::Document {
  QPDF pdf;
  std::vector<QPDFPageObjectHelper> pages;
};

namespace {

constexpr double kPointsPerInch = 72;

// The factor that brings a watermark of w x h to the page: its width to the
// page's when it is at least as wide as high, else its height to the page's.
double relativeScale(double w, double h, const PageBox& page) {
  // A watermark with no extent keeps scale 1 rather than dividing by zero.
  if (w <= 0 || h <= 0) return 1;
  // For a 200 x 100 watermark on a page 600 wide, the scale is 600 / 200 = 3.
  return w >= h ? page.width / w : page.height / h;
}

}  // namespace

PageSizeText labelPageSize(const std::string& path) {
  const std::optional<platform::PageSize> size = firstPageSize(path);
  if (!size) return {};
  // A media box 612 points wide gives "8.5000in".
  return {fmt::format("{:.4f}in", size->width / kPointsPerInch),
          fmt::format("{:.4f}in", size->height / kPointsPerInch)};
}

base::Result<WatermarkPdf> WatermarkPdf::Read(const std::string& path) {
  // The PDF library reports damage by throwing: it stays inside this file.
  try {
    auto document = std::make_shared<Document>();
    document->pdf.setSuppressWarnings(true);
    document->pdf.processFile(path.c_str());
    document->pages = QPDFPageDocumentHelper(document->pdf).getAllPages();
    // A watermark without pages fails here, so stampPages can always index sources.
    if (document->pages.empty()) return base::Fail("the watermark PDF has no pages");
    WatermarkPdf watermark;
    watermark.document = std::move(document);
    return watermark;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Status stampPages(const std::string& basePath, const WatermarkPdf& watermark, const std::string& outputPath,
                        bool onTop) {
  QPDF label;
  // A failure to open the label is returned as openCallersPdf gives it.
  if (auto opened = openCallersPdf(label, basePath); !opened) return opened;
  try {
    std::vector<QPDFPageObjectHelper>& sources = watermark.document->pages;
    // Each watermark page becomes one form in the label, however many
    // label pages show it.
    std::vector<std::optional<QPDFObjectHandle>> forms(sources.size());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(label).getAllPages();
    for (size_t i = 0; i < pages.size(); ++i) {
      // With 3 watermark pages and 5 label pages, the sources are 0, 1, 2, 2, 2.
      const size_t source = sources.size() == 1 ? 0 : std::min(i, sources.size() - 1);
      // Each watermark page is copied into the label the first time it is needed and reused after
      // that.
      if (!forms[source]) forms[source] = label.copyForeignObject(sources[source].getFormXObjectForPage(false));
      const QPDFObjectHandle::Rectangle bbox = forms[source]->getDict().getKey("/BBox").getArrayAsRectangle();
      const double w = bbox.urx - bbox.llx;
      const double h = bbox.ury - bbox.lly;
      const PageBox box = visibleBox(pages[i]);
      const double scale = relativeScale(w, h, box);
      // Subtracting scale * llx moves the bbox origin onto the page: with llx 10, w 100, a page at
      // x 0 and 200 wide, and scale 2, x is -20, so the form's left edge lands at 0.
      const double x = box.x + (box.width - scale * w) / 2 - scale * bbox.llx;
      const double y = box.y + (box.height - scale * h) / 2 - scale * bbox.lly;
      const std::string name = addPageResource(pages[i], "/XObject", "/Fx", *forms[source]);
      // q and Q keep the matrix from changing the rest of the page's graphics state.
      drawOnPage(label, pages[i], fmt::format("q {} {} Do Q", pdfMatrix(scale, 0, 0, scale, x, y), name), onTop);
    }
    writePdf(label, outputPath);
    return base::Ok();
  } catch (const std::exception& e) {
    // Failures from the stamp on are sorted by pdfFailure against the label's path.
    return std::unexpected(pdfFailure(e, basePath));
  }
}

base::Status mergePdfFiles(const std::string& basePath, const std::string& watermarkPath, const std::string& outputPath,
                           bool onTop) {
  auto watermark = WatermarkPdf::Read(watermarkPath);
  if (!watermark) return base::FailWrap("read watermark failed", watermark.error());
  return stampPages(basePath, *watermark, outputPath, onTop);
}

}  // namespace printer
