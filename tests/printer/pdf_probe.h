#pragma once

// Looking into PDFs in the printer tests: PDFs drawn from PostScript by
// Ghostscript, pages rendered to grey levels or text by Ghostscript, and a
// page's content operators read by the PDF library.

#include <filesystem>
#include <string>
#include <vector>

namespace printertest {

// A PDF made by Ghostscript from the PostScript program.
void WritePostScriptPdf(const std::filesystem::path& path, const std::string& postScript);

// A PDF of one page of width x height points filled with the grey level
// (0 black, 1 white) in the given rectangle (x, y, w, h; the whole page when
// w is 0), white elsewhere.
struct Fill {
  double grey = 0;
  double x = 0, y = 0, w = 0, h = 0;
};
void WriteFilledPage(const std::filesystem::path& path, int width, int height, const std::vector<Fill>& fills);

// The PDF bytes damaged inside: 8 bytes of the first string of the
// trailer's document identifier (/ID) flipped, so that it no longer reads
// as a string. The PDF library opens such a file and lists its pages, and
// fails only as it walks the document to write it out.
std::string DamagedInside(const std::string& pdf);

// One page rendered as grey levels at the resolution (0 black, 255 white).
struct GreyPage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;  // rows from the top
  // The level at a point given in points from the page's lower-left corner.
  int at(double xPoints, double yPoints, int dpi) const;
};
GreyPage RenderGrey(const std::filesystem::path& pdf, int page, int dpi = 36);

// The text Ghostscript finds on a page.
std::string PageText(const std::filesystem::path& pdf, int page);

// The content operators of a page, its streams joined.
std::string PageContent(const std::filesystem::path& pdf, int page);

int PageCount(const std::filesystem::path& pdf);

}  // namespace printertest
