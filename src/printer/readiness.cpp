/*
 * Answers whether a named printer, or the default one when the name is empty, can take a job now.
 * The answer comes from a printer list cached under cacheMu and refreshed when it is empty or
 * older than printerListMaxAge.
 */
#include "printer/readiness.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "printer/backend.h"
#include "printer/seams.h"

namespace printer {

namespace {

std::mutex cacheMu;
std::vector<Printer> cachedPrinters;
std::chrono::steady_clock::time_point cachedAt;

bool readyStatus(const std::string& status) {
  return status == "Idle" || status == "Warmup" || status == "Unknown" || status == "Printing";
}

}  // namespace

Readiness isPrinterAvailable(const std::string& name) {
  std::lock_guard lock(cacheMu);
  const auto now = std::chrono::steady_clock::now();
  // A failed refresh leaves the old list and cachedAt untouched, so the next check tries the
  // refresh again.
  if (cachedPrinters.empty() || now - cachedAt > timings().printerListMaxAge) {
    auto printers = getPrinters();
    if (!printers) return Readiness{false, "Unknown", printers.error()};
    cachedPrinters = std::move(*printers);
    cachedAt = now;
  }
  std::string target = name;
  for (const Printer& printer : cachedPrinters) {
    // With no name, the first default printer in list order becomes the target and matches on that
    // same entry.
    if (target.empty() && printer.IsDefault) target = printer.Name;
    if (!target.empty() && printer.Name == target) {
      return Readiness{readyStatus(printer.Status), printer.Status, std::nullopt};
    }
  }
  if (name.empty()) return Readiness{false, "Not Found", base::Error("no default printer found")};
  return Readiness{false, "Not Found", base::Error("printer '" + name + "' not found")};
}

void resetPrinterCacheForTest() {
  std::lock_guard lock(cacheMu);
  cachedPrinters.clear();
}

}  // namespace printer
