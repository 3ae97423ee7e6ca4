#pragma once

#include <optional>
#include <string>

#include "platform/printers.h"

namespace printer {

// Width and height in points of the media box of the PDF's first page; none
// when the file cannot be read as a PDF or its first page has no box.
std::optional<platform::PageSize> firstPageSize(const std::string& path);

}  // namespace printer
