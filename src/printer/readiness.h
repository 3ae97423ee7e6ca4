#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace printer {

struct Readiness {
  bool ready = false;
  std::string status;  // the printer's status, "Unknown" or "Not Found"
  std::optional<base::Error> error;
};

// Whether the printer (empty: the default one) takes jobs now: listed, and
// "Idle", "Warmup", "Unknown" or "Printing". The printer list is read at
// most once per printerListMaxAge (and whenever the last one was empty);
// checks wait for each other while it is read.
Readiness isPrinterAvailable(const std::string& name);

// Forgets the cached printer list (tests).
void resetPrinterCacheForTest();

}  // namespace printer
