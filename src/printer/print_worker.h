#pragma once

#include <stop_token>

#include "base/error.h"
#include "printer/print_jobs.h"

namespace printer {

// All copies of one job: the printer must be ready when the job starts
// (it is not waited for), then the processed file is printed once per copy.
base::Status processPrintJob(const PrintJob& job);

// The one consumer of the print queue: one job at a time, with a pause
// after each, until the stop is requested.
void printerWorker(std::stop_token stop);

}  // namespace printer
