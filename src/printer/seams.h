#pragma once

// What tests and benchmarks replace in the printer module: its pauses and
// time limits and the two calls that reach the printers (the auto-print
// clock is app::SetClock's).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "printer/backend.h"

namespace printer {

struct Timings {
  std::chrono::milliseconds jobPause{500};   // after every job the worker ran
  std::chrono::milliseconds copyPause{200};  // after every copy of a job of several
  std::chrono::milliseconds cleanupInterval = std::chrono::hours(1);
  std::chrono::milliseconds jobFileMaxAge = std::chrono::hours(12);
  std::chrono::milliseconds printerListMaxAge = std::chrono::seconds(10);  // readiness cache
  std::chrono::milliseconds downloadTimeout = std::chrono::seconds(300);   // a job's file
  std::chrono::milliseconds toolsDownloadTimeout = std::chrono::minutes(30);
  // Outside programs are killed with their process group after these.
  std::chrono::milliseconds ghostscriptTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds ghostscriptTestTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds submitTimeout = std::chrono::seconds(60);
  // Watermarks: a whole render (browser start included), the wait for a
  // watermark page's container and the pause after it showed, and the two
  // plain downloads of the watermark route (label and template).
  std::chrono::milliseconds renderTimeout = std::chrono::seconds(120);
  // The driver gives up this long before the render is stopped, so that its
  // own message explains the failure (it keeps at least one second).
  std::chrono::milliseconds renderDriverMargin = std::chrono::seconds(5);
  std::chrono::milliseconds containerWait = std::chrono::seconds(10);
  std::chrono::milliseconds containerSettle{500};
  std::chrono::milliseconds routeDownloadTimeout = std::chrono::seconds(60);
  // Auto-print: the loop's turn, the polling of a printing task and how long
  // a task may stay unfinished before its poller gives up.
  std::chrono::milliseconds autoPrintTick = std::chrono::seconds(10);
  std::chrono::milliseconds pollInterval = std::chrono::seconds(5);
  std::chrono::milliseconds pollMaxDuration = std::chrono::minutes(30);
};

struct Seams {
  // Empty: the real ones (getPrinters and printFile of backend.h).
  std::function<base::Result<std::vector<Printer>>()> listPrinters;
  std::function<base::Status(const std::string& printer, const std::string& path)> printFile;
};

Timings timings();
void SetTimingsForTest(const Timings& timings);
Seams seams();
void SetSeamsForTest(const Seams& seams);

}  // namespace printer
