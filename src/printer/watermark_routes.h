#pragma once

// The two PDF watermark routes: pictures stamped onto chosen pages
// (/api/pdf/watermark) and a rendered page or template stamped onto every
// page of a label (/api/pdf/watermark-html). Both take a multipart form and
// answer with the stamped PDF itself.

#include <string>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "printer/page_template.h"

namespace printer {

// The label and the template downloads of the HTML route are refused
// beyond these sizes.
inline constexpr size_t kMaxLabelDownload = 64 * 1024 * 1024;
inline constexpr size_t kMaxTemplateDownload = 4 * 1024 * 1024;

void watermarkHandler(net::ResponseWriter& w, net::Request& r);
void htmlWatermarkHandler(net::ResponseWriter& w, net::Request& r);

// The master page: the user template run once per page record, each run in
// a wrapper of its own that fills one printed page.
base::Result<std::string> masterPage(const PageTemplate& userContent, const std::vector<PageData>& pages);

// One record per label page: page i of n gets the i-th element of a list
// (null past its end), or the whole value otherwise.
std::vector<PageData> pageRecords(int64_t pageCount, const api::Json& data);

// The name of a label downloaded from the address: the address read as a
// file path, its last element (after the last "/" or "\" once trailing
// slashes are gone), made a safe file name; "downloaded.pdf" when nothing
// is left of it.
std::string addressFileName(const std::string& url);

}  // namespace printer
