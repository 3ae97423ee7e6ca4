/*
 * Test helpers that make PDFs and read them back, using Ghostscript for drawing and rendering and
 * QPDF for page structure. Every Ghostscript call goes through runGhostscript, which adds batch,
 * no-pause and safer flags, allows 60 seconds and throws on any failure, so a test stops at the
 * first broken step. WritePostScriptPdf and WriteFilledPage produce PDFs. RenderGrey and PageText
 * turn a page into grey levels or text. Temporary files sit beside the PDF with an added suffix
 * and are removed once read. PageContent and PageCount open the file afresh with QPDF on each
 * call.
 */
#include "pdf_probe.h"

#include <fmt/format.h>

#include <chrono>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <stdexcept>

#include "base/strings.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace printertest {

namespace fs = std::filesystem;

namespace {

// Returns what gs wrote to standard output, which is the result itself when the output file is
// "-".
std::string runGhostscript(std::vector<std::string> args) {
  std::vector<std::string> argv = {"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::Run(argv, std::chrono::seconds(60));
  if (!run || !run->status.ok()) {
    // A process that never started has no result, so its launch error is reported; a process that
    // ran and failed is reported with its captured standard error.
    throw std::runtime_error("gs failed: " + (run ? run->err : run.error().message()));
  }
  return run->out;
}

}  // namespace

void WritePostScriptPdf(const fs::path& path, const std::string& postScript) {
  // The source is named by appending ".ps" to the output path, so "out.pdf" is written from
  // "out.pdf.ps".
  const fs::path source = path.string() + ".ps";
  testsupport::WriteFile(source, postScript);
  runGhostscript({"-sDEVICE=pdfwrite", "-sOutputFile=" + path.string(), source.string()});
  fs::remove(source);
}

void WriteFilledPage(const fs::path& path, int width, int height, const std::vector<Fill>& fills) {
  std::string ps = fmt::format("%!PS\n<< /PageSize [{} {}] >> setpagedevice\n", width, height);
  for (const Fill& fill : fills) {
    // A fill with w 0 takes the page's full width and height and ignores h, but x and y still
    // offset it. For example, {{0}} on a 400 x 100 page writes "0 setgray 0 0 400 100 rectfill".
    ps += fmt::format("{} setgray {} {} {} {} rectfill\n", fill.grey, fill.x, fill.y, fill.w == 0 ? width : fill.w,
                      fill.w == 0 ? height : fill.h);
  }
  WritePostScriptPdf(path, ps + "showpage\n");
}

// Picks the last "/ID" in the bytes and then the first '<' after it. It throws unless the 8 bytes
// following that '<' all exist, because the loop below rewrites indices string+1 through string+8.
std::string DamagedInside(const std::string& pdf) {
  const size_t id = pdf.rfind("/ID");
  // A missing /ID leaves npos here as well, so the single check below covers both a missing /ID
  // and a missing '<'.
  const size_t string = id == std::string::npos ? id : pdf.find('<', id);
  if (string == std::string::npos || string + 9 > pdf.size()) throw std::runtime_error("the PDF has no /ID string");
  std::string damaged = pdf;
  // Each byte is XORed with the same mask, which changes every one of them.
  for (size_t i = string + 1; i < string + 9; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x55);
  return damaged;
}

// Points are converted to pixels at dpi / 72, and y is flipped because rows are stored from the
// top. At 36 dpi on a 432-point page that is 216 pixels high, (72, 216) gives x = 36 and y = 216 -
// 1 - 108 = 107. Points off the image return -1.
int GreyPage::at(double xPoints, double yPoints, int dpi) const {
  const int x = static_cast<int>(xPoints * dpi / 72);
  const int y = height - 1 - static_cast<int>(yPoints * dpi / 72);
  if (x < 0 || y < 0 || x >= width || y >= height) return -1;
  // The multiplication is done in size_t so that row times width cannot overflow int.
  return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

GreyPage RenderGrey(const fs::path& pdf, int page, int dpi) {
  // The image is written next to the PDF as "<pdf>.<page>.pgm", so rendering different pages does
  // not clash.
  const fs::path image = pdf.string() + fmt::format(".{}.pgm", page);
  runGhostscript({"-sDEVICE=pgmraw", "-r" + std::to_string(dpi), "-dFirstPage=" + std::to_string(page),
                  "-dLastPage=" + std::to_string(page), "-sOutputFile=" + image.string(), pdf.string()});
  const std::string data = testsupport::ReadFile(image);
  fs::remove(image);
  // "P5", width and height, 255, each on its own line (comments start with '#').
  std::vector<std::string> header;
  // Collects the first three lines that are not comments. When the loop ends, pos sits just past
  // the third of them, at the first pixel byte.
  size_t pos = 0;
  while (header.size() < 3 && pos < data.size()) {
    const size_t end = data.find('\n', pos);
    const std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("#")) header.push_back(line);
  }
  GreyPage grey;
  // The second header line holds "width height". at() throws std::out_of_range when the header is
  // too short.
  const auto size = base::Split(header.at(1), " ");
  grey.width = std::stoi(size.at(0));
  grey.height = std::stoi(size.at(1));
  // Every remaining byte is a pixel, one byte each, because the maximum value is 255.
  grey.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  return grey;
}

// txtwrite with output "-" sends the text to standard output, and runGhostscript returns that
// output.
std::string PageText(const fs::path& pdf, int page) {
  return runGhostscript({"-sDEVICE=txtwrite", "-dFirstPage=" + std::to_string(page),
                         "-dLastPage=" + std::to_string(page), "-sOutputFile=-", pdf.string()});
}

// Pl_String collects what pipeContents writes, so all of the page's content streams end up joined
// in one string.
std::string PageContent(const fs::path& pdf, int page) {
  QPDF doc;
  doc.processFile(pdf.c_str());
  auto pages = QPDFPageDocumentHelper(doc).getAllPages();
  std::string content;
  Pl_String sink("content", nullptr, content);
  // The page number is 1-based. Page 0 wraps to a huge index, and it throws from at() just as a
  // page beyond the count does.
  pages.at(static_cast<size_t>(page - 1)).pipeContents(&sink);
  return content;
}

// Opens the file with QPDF and returns the number of pages it lists.
int PageCount(const fs::path& pdf) {
  QPDF doc;
  doc.processFile(pdf.c_str());
  return static_cast<int>(QPDFPageDocumentHelper(doc).getAllPages().size());
}

}  // namespace printertest
