/*
 * Lists the machine's printer queues and prints one PDF on one of them. printFile checks the
 * extension, finds Ghostscript and picks the queue through chooseQueue. printWithGhostscript then
 * renders the file into a grey job file, using the command line built by ghostscriptArgs, and
 * submits that file to the queue. Listing and printing both go to a seam from seams() when one is
 * set, and the seam then answers in place of the platform. The rendered job file is removed on
 * every way out of printWithGhostscript.
 */
#include "printer/backend.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/printers.h"
#include "platform/process.h"
#include "printer/job_files.h"
#include "printer/module_log.h"
#include "printer/pdf_pages.h"
#include "printer/seams.h"
#include "printer/tools.h"

namespace printer {

namespace fs = std::filesystem;

namespace {

// Each queue becomes a Printer whose ID and Name are both the queue name. A listing error is
// passed on unchanged.
base::Result<std::vector<Printer>> cupsPrinters() {
  auto queues = platform::ListPrinterQueues();
  if (!queues) return std::unexpected(queues.error());
  std::vector<Printer> printers;
  for (const platform::PrinterQueue& queue : *queues) {
    printers.push_back(Printer{queue.name, queue.name, queue.isDefault, queue.status, queue.driver, queue.port});
  }
  return printers;
}

// The queue to print on: the default one when no name is given, else the
// named one, which must be listed. Names that look like options never reach
// a command line.
base::Result<std::string> chooseQueue(const std::string& name) {
  // This is checked before the listing, so a name starting with a dash is refused even when the
  // printers cannot be listed.
  if (name.starts_with("-")) return base::Failf("invalid printer name {}", base::Quote(name));
  auto printers = getPrinters();
  // With no name, a listing failure and a list without a default give the same error. When several
  // queues are marked default, the first in list order wins.
  if (name.empty()) {
    if (printers) {
      for (const Printer& printer : *printers) {
        if (printer.IsDefault) return printer.Name;
      }
    }
    return base::Fail("no printer specified and could not detect default printer");
  }
  // With a name given, a listing error is returned as it is, not as "not found".
  if (!printers) return std::unexpected(printers.error());
  for (const Printer& printer : *printers) {
    // The match is exact and case-sensitive.
    if (printer.Name == name) return name;
  }
  return base::Failf("printer '{}' not found", name);
}

// Letters, digits, dots, dashes and underscores of the file's name, so that
// the job title (and the name a PDF queue files it under) stays plain.
std::string titleFor(const std::string& path) {
  std::string title;
  // Only the stem is used, so "Invoice #3.pdf" gives "Invoice__3". Each byte of a multi-byte
  // character becomes its own underscore.
  for (char c : fs::path(path).stem().string()) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    title += plain ? c : '_';
  }
  // Four random bytes give an eight-digit hex suffix, so repeated prints of one file get distinct
  // titles. Without random bytes the current Unix seconds are used instead.
  auto random = base::RandomBytes(4);
  return title + "-" + (random ? base::HexEncode(*random) : std::to_string(base::Now().UnixSeconds()));
}


// Ghostscript's black-and-white rendering of the file, printed on the queue.
base::Status printWithGhostscript(const std::string& gs, const std::string& queue, const std::string& path) {
  std::error_code ec;
  const std::string input = fs::absolute(path, ec).string();
  // The queue's media size wins. The PDF's first page is measured only when the queue reports no
  // size, and if that fails too, ghostscriptArgs leaves the size to the device.
  std::optional<platform::PageSize> page = platform::PrinterMediaSize(queue);
  if (!page) page = firstPageSize(input);
  auto random = base::RandomBytes(8);
  if (!random) return std::unexpected(random.error());
  // The output gets a random name in the job-files folder. createJobFile creates it exclusively,
  // so an existing name fails rather than being reused.
  auto output = createJobFile("job_gray_" + base::HexEncode(*random) + ".pdf");
  if (!output) return std::unexpected(output.error());
  // Removes the rendered file however the function returns, including after a successful
  // submission.
  struct Remove {
    std::string path;
    ~Remove() { removeJobFile(path); }
  } removeOutput{*output};

  // The duration is logged whether Ghostscript succeeded or not.
  const auto started = std::chrono::steady_clock::now();
  auto run = platform::Run(ghostscriptArgs(gs, page, *output, input), timings().ghostscriptTimeout);
  moduleLog()
      .Info()
      .Str("printer", queue)
      .Dur("duration", std::chrono::steady_clock::now() - started)
      .Msg("Ghostscript printing finished");
  if (!run) return base::Failf("ghostscript execution failed: {}, output: ", run.error().message());
  // A process that ran but failed carries its captured output in the error. A failure to run it at
  // all carries only the run error's message.
  if (!run->status.ok()) {
    return base::Failf("ghostscript execution failed: {}, output: {}", run->status.describe(), run->out + run->err);
  }
  // The job title comes from the caller's file name, not from the temporary output's name. The
  // queue's answer is only logged.
  auto submitted = platform::SubmitPrintFile(queue, titleFor(path), *output, timings().submitTimeout);
  if (!submitted) return std::unexpected(submitted.error());
  moduleLog().Info().Str("printer", queue).Str("lp", *submitted).Msg("Print job handed to the queue");
  return base::Ok();
}

}  // namespace

// -dSAFER restricts what the input may do, the two fit-page switches scale each page onto the
// device page, and the grey settings turn every page into a grey image.
std::vector<std::string> ghostscriptArgs(const std::string& gs, const std::optional<platform::PageSize>& page,
                                         const std::string& output, const std::string& input) {
  std::vector<std::string> args = {gs,
                                   "-q",
                                   "-dNoCancel",
                                   "-dPrinted",
                                   "-dBATCH",
                                   "-dNOPAUSE",
                                   "-dSAFER",
                                   "-dFitPage",
                                   "-dPDFFitPage",
                                   "-sProcessColorModel=DeviceGray",
                                   "-sColorConversionStrategy=Gray",
                                   "-sDEVICE=pdfimage8",
                                   "-r300"};
  // Without a fixed page size the device takes the file's own or its
  // default (A4), and a label would come out on a sheet.
  if (page) {
    // FIXEDMEDIA stops the document from changing the size given here. Sizes are written in points
    // to two decimals, so 288 becomes 288.00.
    args.push_back("-dFIXEDMEDIA");
    args.push_back(fmt::format("-dDEVICEWIDTHPOINTS={:.2f}", page->width));
    args.push_back(fmt::format("-dDEVICEHEIGHTPOINTS={:.2f}", page->height));
  }
  args.push_back("-sOutputFile=" + output);
  // The PostScript after -c installs a transfer function that maps every grey below 0.90 to black
  // and the rest to white. It must run before -f reads the input, so the input stays last.
  args.insert(args.end(), {"-c", "{0.90 lt {0} {1} ifelse} bind settransfer", "-f", input});
  return args;
}

base::Result<std::vector<Printer>> getPrinters() {
  // A set seam replaces the scheduler for every caller, chooseQueue included.
  if (auto seam = seams().listPrinters) return seam();
  return cupsPrinters();
}

std::string fileExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  // A dot followed later by a slash or backslash belongs to a folder name. So "a.d/file" gives ""
  // and "report.PDF" gives ".pdf", with the dot kept.
  if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return "";
  return base::ToLower(std::string_view(path).substr(dot));
}

base::Status printFile(const std::string& printer, const std::string& path) {
  // A set seam handles the whole print and skips the extension, Ghostscript and queue checks.
  if (auto seam = seams().printFile) return seam(printer, path);
  const std::string extension = fileExtension(path);
  // Only ".pdf" passes. A path with no extension gets this error with an empty format named.
  if (extension != ".pdf") {
    return base::Failf("printing format {} not supported natively: fallback strategies (Shell/Notepad) are disabled",
                       extension);
  }
  // Ghostscript is looked up before the queue, so a missing binary is reported even for an unknown
  // printer.
  const std::optional<std::string> gs = FindGhostscript();
  if (!gs)
    return base::Fail(
        "ghostscript binary not found: strictly required for PDF printing (fallback strategies disabled)");
  auto queue = chooseQueue(printer);
  if (!queue) return std::unexpected(queue.error());
  return printWithGhostscript(*gs, *queue, path);
}

}  // namespace printer
