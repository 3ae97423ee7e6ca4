#pragma once

// Label printing: a local print spooler (jobs, one bounded queue, one
// worker) on the CUPS printers of the machine, its routes, the installer of
// the printing tools, watermarks on PDFs, and auto-print of the labels of
// orders waiting in the order-management service.

namespace printer {

// Takes the module logger, registers the printer and watermark routes,
// loads the auto-print settings and starts the print worker, the hourly
// clean-up of job files and the auto-print loop. Starting the tasks happens
// once, however often it is called.
void Init();

// Ends the module's tasks and the pollers of printing tasks (a job being
// printed still finishes) and removes the job files.
void Stop();

}  // namespace printer
