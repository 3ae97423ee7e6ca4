#pragma once

// Watermark pages rendered to PDF by a headless Chromium-family browser.
// Every render runs "render.mjs" of the printing tools' "playwright" folder
// in a Node.js process of its own: the job goes to it as JSON on its
// standard input (the access token only ever travels there), one JSON line
// comes back, and a render that takes longer than renderTimeout ends with
// its whole process group. The browser is tried as the "chrome" channel,
// the "msedge" channel, the driver's own Chromium and finally the system's
// chromium. It runs with its web security on: the page's request for the
// local file address is answered by the renderer from that file, and any
// other request to file:, localhost, loopback, link-local or private
// addresses (other than the watermark origin itself) is refused.

#include <string>

#include "base/error.h"
#include "printer/pdf_stamp.h"

namespace printer {

// A file the page may ask for by its address; the renderer answers from
// the file.
struct LocalFile {
  std::string url;
  std::string path;
};

// Renders the page at the address (on the watermark origin) into the
// output PDF at the page size (A4 when unknown). With the token, the device
// access token is stored in the local storage ("kivandor:accessToken") of
// the documents of the watermark origin, and of no other.
base::Status renderUrlToPdf(const std::string& url, bool withToken, const std::string& output, const PageSizeText& size,
                            const LocalFile& localFile = {});

// Renders the HTML into the output PDF at the page size (A4 when unknown).
base::Status renderHtmlToPdf(const std::string& html, const std::string& output, const PageSizeText& size);

}  // namespace printer
