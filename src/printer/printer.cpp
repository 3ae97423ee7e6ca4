#include "printer/printer.h"

#include <mutex>
#include <stop_token>
#include <thread>

#include "api/api.h"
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
bool tasksStarted = false;

void startTasks() {
  std::lock_guard lock(tasksMu);
  if (tasksStarted) return;
  tasksStarted = true;
  std::thread(printerWorker, tasksStop.get_token()).detach();
  std::thread(cleanupOldJobFiles, tasksStop.get_token()).detach();
  std::thread(autoPrintWorker, tasksStop.get_token()).detach();
}

}  // namespace

void Init() {
  (void)app::GetLogger("printer");
  api::HandleFunc("api/printer/list", listPrintersHandler);
  api::HandleFunc("api/printer/print", printHandler);
  api::HandleFunc("api/printer/queue", queueListHandler);
  api::HandleFunc("api/printer/job/stream", jobStreamHandler);
  api::HandleFunc("api/printer/batch", batchHandler);
  api::HandleFunc("api/printer/clear", clearQueueHandler);
  api::HandleFunc("api/printer/test", testPrintHandler);
  api::HandleFunc("api/printer/lib-check", checkLibsHandler);
  api::HandleFunc("api/pdf/watermark", watermarkHandler);
  api::HandleFunc("api/pdf/watermark-html", htmlWatermarkHandler);
  api::HandleFunc("api/printer/auto-config", autoConfigHandler);
  loadAutoPrintSettings();
  startTasks();
}

void Stop() {
  std::lock_guard lock(tasksMu);
  tasksStop.request_stop();
  removeJobFilesDir();
}

}  // namespace printer
