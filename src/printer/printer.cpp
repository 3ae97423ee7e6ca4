/*
 * Wires the printer module into the service: Init registers the printer and watermark routes,
 * loads the auto-print settings, then starts the print worker, the job-file clean-up and the
 * auto-print loop as detached threads that share one stop source. Stop requests that stop and
 * removes the job files folder. Both take tasksMu, so a start and a stop never interleave.
 */
#include "printer/printer.h"

#include <mutex>
#include <stop_token>
#include <thread>

#include "api/route_table.h"
#include "app/log.h"
#include "printer/auto_print.h"
#include "printer/job_files.h"
#include "printer/print_routes.h"
#include "printer/print_worker.h"
#include "printer/tools.h"
#include "printer/watermark_routes.h"

namespace printer {

namespace {

std::mutex tasksMu;
std::stop_source tasksStop;
// Never reset, so after Stop a later Init starts no threads, and the stop source stays stopped.
bool tasksStarted = false;

void startTasks() {
  std::lock_guard lock(tasksMu);
  if (tasksStarted) return;
  tasksStarted = true;
  // Detached, so Stop cannot join them: they end only when they see the token's stop request.
  std::thread(printerWorker, tasksStop.get_token()).detach();
  std::thread(cleanupOldJobFiles, tasksStop.get_token()).detach();
  std::thread(autoPrintWorker, tasksStop.get_token()).detach();
}

}  // namespace

void Init() {
  (void)app::GetLogger("printer");
  api::HandleRoutes({
      {"/api/printer/list", api::anyMethod(), listPrintersHandler},
      {"/api/printer/print", api::only({"POST"}, "ERROR", "Method not allowed"), printHandler},
      {"/api/printer/queue", api::anyMethod(), queueListHandler},
      {"/api/printer/job/stream", api::anyMethod(), jobStreamHandler},
      {"/api/printer/batch", api::only({"POST", "GET", "DELETE"}, "ERROR", "Method not allowed"), batchHandler},
      {"/api/printer/clear", api::only({"POST"}, "ERROR", "Method not allowed"), clearQueueHandler},
      {"/api/printer/test", api::anyMethod(), testPrintHandler},
      {"/api/printer/lib-check", api::anyMethod(), checkLibsHandler},
      {"/api/pdf/watermark", api::anyMethod(), watermarkHandler},
      {"/api/pdf/watermark-html", api::anyMethod(), htmlWatermarkHandler},
      {"/api/printer/auto-config", api::only({"GET", "POST"}, "ERROR", "Method not allowed"), autoConfigHandler},
  });
  loadAutoPrintSettings();
  startTasks();
}

void Stop() {
  std::lock_guard lock(tasksMu);
  tasksStop.request_stop();
  removeJobFilesDir();
}

}  // namespace printer
