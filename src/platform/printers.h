#pragma once

// The printers of this machine: the queues of the CUPS scheduler, their
// states, and handing a file to one of them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

struct PrinterQueue {
  std::string name;  // as printed to ("queue" or "queue/instance")
  bool isDefault = false;
  std::string status;  // a name from PrinterStatusName
  std::string driver;  // make and model
  std::string port;    // the device address, without user name or password
};

// The queues in the order the scheduler lists them. A scheduler that cannot
// be reached is an error, not an empty list.
base::Result<std::vector<PrinterQueue>> ListPrinterQueues();

// The status name of a queue, from its state (3 idle, 4 processing,
// 5 stopped), whether it accepts jobs, and its comma-separated state reasons.
// A reason that is not a mere warning names the status when it is one of
// these (with or without its "-error" or "-report" suffix):
//   offline                                  "Offline"
//   media-empty, media-needed                "Out of Paper"
//   media-jam                                "Paper Jam"
//   output-area-full                         "Output Bin Full"
//   input-tray-missing                       "Paper Problem"
//   toner-empty, marker-supply-empty         "No Toner"
//   toner-low, marker-supply-low             "Low Toner"
//   door-open, cover-open, interlock-open    "Door Open"
// Otherwise: a queue that refuses jobs or is stopped is "Stopped", an idle
// one "Idle", a processing one "Printing", anything else "Unknown".
std::string PrinterStatusName(int state, bool accepting, std::string_view reasons);

// The page size the queue prints on by default, in points (width, height):
// the owner's default media for the queue (lpoptions), else the queue's own
// "media-default" (A4 on a queue set up for A4, the label size on a label
// printer); none when the queue names none or cannot be asked.
struct PageSize {
  double width = 0;
  double height = 0;
};
std::optional<PageSize> PrinterMediaSize(const std::string& queue);

// Hands the file to the queue under the given job title (lp, killed with
// its process group when the timeout passes). Gives what lp reported, such
// as "request id is PDF-12 (1 file(s))".
base::Result<std::string> SubmitPrintFile(const std::string& queue, const std::string& title, const std::string& file,
                                          std::chrono::milliseconds timeout);

}  // namespace platform
