/*
 * Reads PDFs with the qpdf library to give the first page's media box size and the page count, and
 * turns the library's exceptions into errors. Damage that qpdf reports for the caller's own file
 * is kept apart from every other failure.
 */
#include "printer/pdf_pages.h"

#include <cmath>
#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "printer/route_errors.h"

namespace printer {

std::optional<platform::PageSize> firstPageSize(const std::string& path) {
  // The PDF library reports damage by throwing: it stays inside this file.
  try {
    QPDF pdf;
    // Warnings are silenced; processFile throws only on what it cannot recover from.
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (pages.empty()) return std::nullopt;
    QPDFObjectHandle box = pages.front().getMediaBox();
    if (!box.isRectangle()) return std::nullopt;
    const QPDFObjectHandle::Rectangle rect = box.getArrayAsRectangle();
    // The corners may come in either order: [612 792 0 0] still gives 612 x 792.
    const double width = std::abs(rect.urx - rect.llx);
    const double height = std::abs(rect.ury - rect.lly);
    // A flat box such as [0 0 612 0] gives none, not a zero size.
    if (width <= 0 || height <= 0) return std::nullopt;
    return platform::PageSize{width, height};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

base::Result<int64_t> pdfPageCount(const std::string& path) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    return static_cast<int64_t>(QPDFPageDocumentHelper(pdf).getAllPages().size());
  } catch (const std::exception& e) {
    return std::unexpected(pdfFailure(e, path));
  }
}

base::Error pdfFailure(const std::exception& exception, const std::string& callersPath) {
  const auto* damage = dynamic_cast<const QPDFExc*>(&exception);
  // An exception about another file, or one that is not a QPDFExc, stays the service's own.
  if (damage != nullptr && damage->getFilename() == callersPath) return inputError(exception.what());
  return base::Error(exception.what());
}

}  // namespace printer
