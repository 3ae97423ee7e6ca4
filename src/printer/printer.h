#pragma once

// Label printing: a local print spooler (jobs, one bounded queue, one
// worker) on the CUPS printers of the machine, its routes, the installer of
// the printing tools, and watermarks on PDFs.

namespace printer {

// Takes the module logger, registers the printer and watermark routes and
// starts the print worker and the hourly clean-up of job files. Starting
// the tasks happens once, however often it is called.
void Init();

// Ends the module's tasks (a job being printed still finishes) and removes
// the job files.
void Stop();

}  // namespace printer
