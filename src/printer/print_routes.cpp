#include "printer/module_log.h"
#include "printer/print_routes.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "api/api.h"
#include "app/log.h"
#include "auth/auth.h"
#include "base/strings.h"
#include "printer/backend.h"
#include "printer/body_budget.h"
#include "printer/job_files.h"
#include "printer/origins.h"
#include "printer/print_jobs.h"
#include "printer/processed_file.h"
#include "printer/readiness.h"
#include "printer/route_errors.h"
#include "web/web.h"

namespace printer {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxCopies = 1000;
constexpr const char* kTooManyUploads = "too many print uploads at once, try again shortly";
constexpr const char* kTestFile = "zir_test.pdf";

struct BatchPrintRequest {
  std::string Printer;
  std::vector<PrintRequest> Items;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("printer", &BatchPrintRequest::Printer),
                      api::field("items", &BatchPrintRequest::Items)};
  }
};

// The print and batch bodies in memory (body_budget.h).
BodyBudget printBodies(kSmallPrintBody, kLargePrintBodies, kAllPrintBodies);

std::optional<BodyBudget::Allowance> takeBodyAllowance(net::Request& r) {
  std::optional<BodyBudget::Allowance> allowance = printBodies.Take(declaredBodyBytes(r, kMaxRequestBody));
  if (allowance) r.limitBodyTime(kPrintBodyTime);
  return allowance;
}

// Request bodies are read up to kMaxRequestBody, into one buffer of their
// declared size that goes once they are decoded (the request does not keep
// a copy of its own).
template <class T>
base::Status bindBody(net::Request& r, T& target) {
  auto body = r.takeBody(kMaxRequestBody, declaredBodyBytes(r, kMaxRequestBody));
  if (!body) return std::unexpected(body.error());
  return api::DecodeStrict(*body, target);
}

// Only PDF files print; a job's file is also served to whoever asks for it,
// so no other kind is taken in (an "html" or "svg" file would be a page of
// this origin). Without a type, the job's file is PDF (or text for inline
// content).
bool isPrintedType(const std::string& type) {
  return type.empty() || base::EqualFold(type, "pdf") || base::EqualFold(type, ".pdf");
}

bool hasSource(const PrintRequest& req) {
  return !req.Path.empty() || !req.URL.empty() || !req.Base64.empty() || !req.Content.empty();
}

// What a request may name: a printer that is not an option, a file kind
// that is a plain extension, a watermark page on the watermark origin, and
// for the source that counts a readable PDF outside hidden folders or a web
// address.
base::Status checkRequest(const PrintRequest& req) {
  if (req.Printer.starts_with("-")) return base::Failf("invalid printer name {}", base::Quote(req.Printer));
  if (!isValidType(req.Type)) {
    return base::Failf("invalid type {}: only letters, digits, dots, dashes and underscores", base::Quote(req.Type));
  }
  if (!isPrintedType(req.Type)) return base::Failf("invalid type {}: only pdf files are printed", base::Quote(req.Type));
  if (!req.WatermarkURL.empty()) {
    auto page = checkWatermarkURL(req.WatermarkURL);
    if (!page) return base::FailWrap("invalid watermarkUrl", page.error());
  }
  if (!req.Path.empty()) {
    if (auto pdf = checkLocalPDF(req.Path); !pdf) return base::FailWrap("invalid path", pdf.error());
  } else if (!req.URL.empty()) {
    if (auto url = checkDownloadURL(req.URL); !url) return base::FailWrap("invalid url", url.error());
  }
  return base::Ok();
}

void warnWhenNotReady(const std::string& printer) {
  const Readiness readiness = isPrinterAvailable(printer);
  if (readiness.ready) return;
  app::Event event = moduleLog().Warn();
  event.Str("printer", printer).Str("status", readiness.status);
  if (readiness.error) event.Err(*readiness.error);
  event.Msg("Printer not ready, but queueing job locally for stream/preview");
}

// The local time as "Mon, 02 Jan 2006 15:04:05 MST".
std::string rfc1123Now() {
  const time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char text[64];
  const size_t n = ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return std::string(text, n);
}

void handleBatchPrint(net::ResponseWriter& w, net::Request& r) {
  std::optional<BodyBudget::Allowance> allowance = takeBodyAllowance(r);
  if (!allowance) return api::Error(w, 503, kTooManyUploads);
  BatchPrintRequest batch;
  if (auto bound = bindBody(r, batch); !bound) return api::Error(w, 400, bound.error());
  if (batch.Items.empty()) return api::Error(w, 400, "no items to print");
  bool needsAuth = false;
  for (size_t i = 0; i < batch.Items.size(); ++i) {
    if (auto checked = checkRequest(batch.Items[i]); !checked) {
      return api::Error(w, 400, base::Wrap(fmt::format("item {}", i), checked.error()));
    }
    needsAuth = needsAuth || batch.Items[i].UseAuth;
  }
  if (needsAuth) {
    if (auto token = auth::GetDeviceAccessToken(); !token) {
      return api::ErrorWithData(w, 401, "AUTH_REQUIRED", nullptr,
                                base::Wrap("authentication required for items in this batch", token.error()));
    }
  }
  auto batchID = newJobID();
  if (!batchID) return api::Error(w, 500, batchID.error());

  std::vector<PrintJob> jobs;
  // The files of the items made before one failed go with the refusal.
  const auto refuse = [&](const base::Error& error) {
    for (const PrintJob& job : jobs) removeJobFile(job.LocalPath);
    replyFailure(w, error, 400, 500);
  };
  for (size_t i = 0; i < batch.Items.size(); ++i) {
    PrintRequest& item = batch.Items[i];
    if (item.Printer.empty()) item.Printer = batch.Printer;
    if (item.Copies <= 0) item.Copies = 1;
    auto id = newJobID();
    if (!id) return refuse(id.error());
    PrintJob job = newJob(*id, std::move(item), *batchID, streamURLFor(*id));
    if (auto taken = takeInlineSource(job); !taken) return refuse(base::Wrap(fmt::format("item {}", i), taken.error()));
    jobs.push_back(std::move(job));
  }
  allowance.reset();  // the body and its decoded files are gone
  warnWhenNotReady(batch.Printer);
  const size_t count = jobs.size();
  enqueueBatch(std::move(jobs));
  api::Json data = api::Json::object();
  data["batchId"] = *batchID;
  data["count"] = count;
  data["message"] = "Batch added to process";
  api::Success(w, std::move(data));
}

void handleBatchStatus(net::ResponseWriter& w, net::Request& r) {
  const std::string batchID = r.query("id");
  if (batchID.empty()) return api::Error(w, 400, "missing id param");
  BatchState state = batchState(batchID);
  api::Json data = api::Json::object();
  data["batchId"] = batchID;
  data["total"] = state.jobs.size();
  data["stats"] = api::ToJSON(state.stats);
  data["jobs"] = api::ToJSON(state.jobs);
  api::Success(w, std::move(data));
}

void handleBatchCancel(net::ResponseWriter& w, net::Request& r) {
  const std::string batchID = r.query("id");
  if (batchID.empty()) return api::Error(w, 400, "missing id param");
  const int cancelled = cancelBatch(batchID);
  api::Json data = api::Json::object();
  data["batchId"] = batchID;
  data["cancelled"] = cancelled;
  data["message"] = fmt::format("Cancelled {} queued jobs in batch", cancelled);
  api::Success(w, std::move(data));
}

}  // namespace

void listPrintersHandler(net::ResponseWriter& w, net::Request&) {
  std::vector<Printer> list;
  if (auto printers = getPrinters(); printers) {
    list = std::move(*printers);
  } else {
    moduleLog().Warn().Err(printers.error()).Msg("Failed to list printers");
  }
  api::Success(w, list);
}

void printHandler(net::ResponseWriter& w, net::Request& r) {
  std::optional<BodyBudget::Allowance> allowance = takeBodyAllowance(r);
  if (!allowance) return api::Error(w, 503, kTooManyUploads);
  PrintRequest req;
  if (auto bound = bindBody(r, req); !bound) return api::Error(w, 400, bound.error());
  if (!hasSource(req)) return api::Error(w, 400, "missing path, url, base64 or content");
  if (auto checked = checkRequest(req); !checked) return api::Error(w, 400, checked.error());
  if (req.UseAuth) {
    if (auto token = auth::GetDeviceAccessToken(); !token) {
      return api::ErrorWithData(w, 401, "AUTH_REQUIRED", nullptr, base::Wrap("authentication required", token.error()));
    }
  }
  req.Copies = std::clamp<int64_t>(req.Copies, 1, kMaxCopies);

  auto id = newJobID();
  if (!id) return api::Error(w, 500, id.error());
  const std::string printer = req.Printer;
  const std::string type = req.Type;
  PrintJob job = newJob(*id, std::move(req), "", streamURLFor(*id));
  if (auto taken = takeInlineSource(job); !taken) return replyFailure(w, taken.error(), 400, 500);
  allowance.reset();  // the body and its decoded file are gone
  warnWhenNotReady(printer);
  const bool queued = enqueueJob(std::move(job));
  moduleLog().Info().Str("job_id", *id).Str("printer", printer).Str("type", type).Msg("Received print request");
  if (!queued) return api::Error(w, 503, "Printer queue is full (max 1000)");
  api::Json data = api::Json::object();
  data["jobId"] = *id;
  data["message"] = "Job added to printer queue";
  api::Success(w, std::move(data));
}

void queueListHandler(net::ResponseWriter& w, net::Request&) {
  QueueState state = queueState();
  api::Json data = api::Json::object();
  data["queueLength"] = state.queueLength;
  data["isProcessing"] = state.isProcessing;
  data["jobs"] = api::ToJSON(state.jobs);
  api::Success(w, std::move(data));
}

void jobStreamHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.query("id");
  if (id.empty()) return api::Error(w, 400, "missing id");
  if (!findJob(id)) return api::Error(w, 404, "job not found");
  auto file = r.query("original") == "true" ? prepareJobFile(id) : ensureProcessedFile(id);
  // A job whose own request cannot be made into a file (its address refused,
  // its document damaged) is the caller's mistake, not the service's.
  if (!file) return replyFailure(w, base::Wrap("failed to prepare preview", file.error()), 422, 500);
  // Whatever the job's file holds, it is never shown as a page of this
  // origin: a PDF goes as a PDF, any other kind (the text file of inline
  // content without a type, or what another path made) as an attachment.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (fileExtension(*file) == ".pdf") {
    w.Header().Set("Content-Type", "application/pdf");
  } else {
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + fs::path(*file).filename().string() + "\"");
  }
  web::ServeFile(w, r, *file);
}

void batchHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "POST") return handleBatchPrint(w, r);
  if (r.method == "GET") return handleBatchStatus(w, r);
  handleBatchCancel(w, r);  // DELETE, the one other method the route lets through
}

void clearQueueHandler(net::ResponseWriter& w, net::Request&) {
  clearQueue();
  api::Json data = api::Json::object();
  data["message"] = "Queue cleared";
  api::Success(w, std::move(data));
}

void testPrintHandler(net::ResponseWriter& w, net::Request& r) {
  PrintRequest req;
  req.Printer = r.query("printer");
  req.Copies = 1;
  std::error_code ec;
  const fs::path testFile = fs::absolute(kTestFile, ec);
  const bool found = !ec && fs::exists(testFile, ec);
  if (found) {
    req.Path = testFile.string();
    req.Type = "pdf";
  } else {
    req.Type = "txt";
    req.Content = fmt::format(
        "KIVANDOR PRINTER TEST (NO PDF FOUND)\nTime: {}\nPlease place 'zir_test.pdf' in project root to test PDF "
        "printing.",
        rfc1123Now());
  }
  auto id = newJobID();
  if (!id) return api::Error(w, 500, id.error());
  if (!enqueueJob(newJob(*id, std::move(req)))) return api::Error(w, 503, "Printer queue is full");
  api::Json reply = api::Json::object();
  reply["status"] = "success";
  reply["message"] = "Test print job sent to default printer";
  reply["jobId"] = *id;
  reply["source"] = {{"file", kTestFile}, {"found", found ? "true" : "false"}};
  api::ResponseJSON(w, reply);
}

}  // namespace printer
