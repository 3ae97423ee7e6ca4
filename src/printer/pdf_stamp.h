#pragma once

// The page stamp of watermarks: the pages of one PDF (the rendered
// watermark) drawn onto every page of another (the label), centred, at the
// page's width when the watermark is at least as wide as high, else at its
// height, proportions kept (so a watermark rendered at the label's size
// covers it exactly), unrotated and opaque, on top of the page's content or
// beneath it. A one-page watermark goes onto every page; otherwise page n
// onto page n, and its last page onto every page beyond.

#include <memory>
#include <string>

#include "base/error.h"

namespace printer {

// The label's page size for the renderer: the media box of its first page
// in inches, "%.4fin"; both empty when it cannot be read as a PDF.
struct PageSizeText {
  std::string width;
  std::string height;
};
PageSizeText labelPageSize(const std::string& path);

// A watermark PDF read into memory, ready to be stamped.
class WatermarkPdf {
 public:
  static base::Result<WatermarkPdf> Read(const std::string& path);

  struct Document;
  std::shared_ptr<Document> document;
};

// Stamps the watermark onto the base PDF, writing the output. Failures are
// the PDF library's own; damage anywhere in the base PDF, found as it is
// read whole before the stamp, is the caller's (openCallersPdf), a failure
// after that the service's.
base::Status stampPages(const std::string& basePath, const WatermarkPdf& watermark, const std::string& outputPath,
                        bool onTop);

// Reads the watermark ("read watermark failed: %w") and stamps it.
base::Status mergePdfFiles(const std::string& basePath, const std::string& watermarkPath, const std::string& outputPath,
                           bool onTop);

}  // namespace printer
