#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/printers.h"

namespace printer {

// A rectangle of a page in points, normalised (width and height >= 0).
struct PageBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Width and height in points of the media box of the PDF's first page; none
// when the file cannot be read as a PDF or its first page has no box.
std::optional<platform::PageSize> firstPageSize(const std::string& path);

// The number of pages of the PDF, or the PDF library's reason it cannot be
// read (the caller's, see pdfFailure).
base::Result<int64_t> pdfPageCount(const std::string& path);

// The PDF library's exception as an error: the caller's (InputRejected of
// route_errors.h) when it reports damage in the document at callersPath,
// the service's own otherwise (a file it cannot open or write, say).
base::Error pdfFailure(const std::exception& exception, const std::string& callersPath);

}  // namespace printer
