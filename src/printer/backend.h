#pragma once

// The printers of the machine and the printing of one file on one of them:
// the queues of the CUPS scheduler, and a PDF turned into hard black and
// white by Ghostscript, then handed to the queue.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "base/error.h"
#include "platform/printers.h"

namespace printer {

struct Printer {
  std::string ID;  // the queue's name
  std::string Name;
  bool IsDefault = false;
  std::string Status;  // "Idle", "Printing", "Stopped", "Offline", ...
  std::string Driver;
  std::string Port;

  static constexpr auto jsonFields() {
    using api::field;
    using api::kOmitEmpty;
    return std::tuple{field("id", &Printer::ID),
                      field("name", &Printer::Name),
                      field("isDefault", &Printer::IsDefault),
                      field("status", &Printer::Status),
                      field("driver", &Printer::Driver, kOmitEmpty),
                      field("port", &Printer::Port, kOmitEmpty)};
  }
};

// The printers in the scheduler's order; its error when it cannot be asked.
base::Result<std::vector<Printer>> getPrinters();

// Prints the PDF file on the printer (empty: the default printer). Only a
// listed printer prints, and only a file whose extension is ".pdf" (any
// case). Ghostscript draws every page onto the printer's page size (or the
// file's own first page size when the printer names none) at 300 dpi as
// grey, with every level below 0.90 black and the rest white; the result
// goes to the queue under a title of its own.
base::Status printFile(const std::string& printer, const std::string& path);

// The Ghostscript command line that draws the input PDF as hard black and
// white at 300 dpi onto pages of the given size (the input's own when none)
// into the output PDF.
std::vector<std::string> ghostscriptArgs(const std::string& gs, const std::optional<platform::PageSize>& page,
                                         const std::string& output, const std::string& input);

// The extension of a path, lower-cased, from its last dot when no path
// separator follows it ("" when there is none).
std::string fileExtension(const std::string& path);

}  // namespace printer
