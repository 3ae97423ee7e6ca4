#include "printer_world.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/json.h"
#include "base/digest.h"
#include "base/strings.h"
#include "platform/process.h"
#include "printer/auto_print.h"
#include "printer/print_jobs.h"
#include "printer/printer.h"
#include "printer/readiness.h"
#include "support/wait.h"

namespace printertest {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

namespace {

// Runs in both the constructor and the destructor, so every test starts and ends with cleared
// seams, fixed timings, no jobs, no auto-print rules and an empty printer cache.
void resetModule() {
  printer::SetSeamsForTest({});
  printer::Timings timings;
  // Zero pauses between jobs and between copies keep print tests from sleeping.
  timings.jobPause = std::chrono::milliseconds(0);
  timings.copyPause = std::chrono::milliseconds(0);
  // The auto-print loop and its pollers turn quickly; with the rules off
  // (the start) a turn does nothing.
  timings.autoPrintTick = std::chrono::milliseconds(20);
  timings.pollInterval = std::chrono::milliseconds(20);
  printer::SetTimingsForTest(timings);
  printer::resetAutoPrintForTest();
  printer::resetJobsForTest();
  printer::resetPrinterCacheForTest();
}

}  // namespace

PrinterWorld::PrinterWorld() {
  fs::create_directories(root() / "home");
  // The variables are set before resetModule and Init, so the module resolves its folders under
  // root(). env_ keeps the ScopedEnv objects alive for the life of the world.
  env_.push_back(std::make_unique<ScopedEnv>("HOME", (root() / "home").string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", (root() / "cache").string()));
  env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", root().string()));
  resetModule();
  printer::Init();
}

PrinterWorld::~PrinterWorld() {
  // A job still printing must not reach the next test's seams.
  printer::clearQueue();
  // Waits up to 30 s for the queue to report no processing before resetModule replaces the seams
  // that a running job may still use.
  testsupport::Eventually([] { return !printer::queueState().isProcessing; }, std::chrono::seconds(30));
  resetModule();
}

testsupport::HttpResponse PrinterWorld::Get(const std::string& target, std::chrono::milliseconds timeout) {
  return testsupport::Request(port(), "GET", target, {}, "", timeout);
}

testsupport::HttpResponse PrinterWorld::Send(const std::string& method, const std::string& target,
                                             const std::string& body, std::chrono::milliseconds timeout) {
  return testsupport::Request(port(), method, target, {"Content-Type: application/json"}, body, timeout);
}

testsupport::HttpResponse PrinterWorld::PostForm(const std::string& target, const std::vector<FormPart>& parts,
                                                 std::chrono::milliseconds timeout) {
  // The boundary is a fixed string, so no part's content may contain it.
  const std::string boundary = "kivandor-form-boundary";
  std::string body;
  for (const FormPart& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    // A part with a file name also gets a filename and an octet-stream type. For example,
    // FormPart("file", bytes, "a.pdf") yields name="file"; filename="a.pdf".
    if (!part.fileName.empty()) body += "; filename=\"" + part.fileName + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return testsupport::Request(port(), "POST", target, {"Content-Type: multipart/form-data; boundary=" + boundary}, body,
                              timeout);
}

api::Json PrinterWorld::Data(const testsupport::HttpResponse& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto parsed = api::ParseJSON(reply.body);
  // A parse failure, a non-object or any code other than "SUCCESS" returns null. Callers detect
  // this with is_object().
  if (!parsed || !parsed->is_object() || (*parsed)["code"] != "SUCCESS") {
    ADD_FAILURE() << "not a success envelope: " << reply.body;
    return nullptr;
  }
  return (*parsed)["data"];
}

std::string PrinterWorld::Print(const api::Json& request) {
  const api::Json data = Data(Send("POST", "/api/printer/print", api::EncodeJSON(request)));
  // Returns an empty id when no jobId is present; Data has already recorded the failure.
  if (!data.is_object() || !data.contains("jobId")) return "";
  return data["jobId"].get<std::string>();
}

api::Json PrinterWorld::Job(const std::string& id) {
  const api::Json data = Data(Get("/api/printer/queue"));
  if (!data.is_object()) return nullptr;
  // Scans the listed jobs in order and returns the first whose id matches.
  for (const api::Json& job : data["jobs"]) {
    if (job["id"] == id) return job;
  }
  return nullptr;
}

api::Json PrinterWorld::WaitForStatus(const std::string& id, const std::string& status,
                                      std::chrono::milliseconds timeout) {
  api::Json job;
  testsupport::Eventually(
      [&] {
        job = Job(id);
        return job.is_object() && job["status"] == status;
      },
      timeout, std::chrono::milliseconds(50));
  // The result of Eventually is not checked, so this reports the last job seen. The returned value
  // may be null or have another status.
  EXPECT_TRUE(job.is_object() && job["status"] == status) << id << " is " << api::EncodeJSON(job);
  return job;
}

InstalledTools::InstalledTools(PrinterWorld& world, const fs::path& archive) {
  const std::string bytes = testsupport::ReadFile(archive);
  fakes::ServedFile file;
  file.body = bytes;
  downloads_.Add("/tools.tgz", file);
  env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_PRINT_TOOLS_ARCHIVE_URL", downloads_.url("/tools.tgz")));
  env_.push_back(std::make_unique<ScopedEnv>("KIVANDOR_PRINT_TOOLS_ARCHIVE_SHA256", base::SHA256Hex(bytes)));
  const auto installed = Lines(world.Get("/api/printer/lib-check?minFree=1", std::chrono::seconds(60)).body);
  EXPECT_TRUE(!installed.empty() && installed.back().find("libs installed") != std::string::npos)
      << (installed.empty() ? "no reply" : installed.back());
}

void WriteLabel(const fs::path& path, int pages, int width, int height) {
  std::string ps = "%!PS\n";
  for (int i = 0; i < pages; ++i) {
    // With the default 288 x 432, each page fills 0 0 144 432 at 0.95 grey and 144 0 144 432 at
    // 0.5 grey.
    ps += fmt::format(
        "<< /PageSize [{0} {1}] >> setpagedevice\n0.95 setgray 0 0 {2} {1} rectfill\n"
        "0.5 setgray {2} 0 {2} {1} rectfill\nshowpage\n",
        width, height, width / 2);
  }
  // The PostScript source sits next to the output and is removed whether or not gs succeeds.
  const fs::path source = path.string() + ".ps";
  testsupport::WriteFile(source, ps);
  auto run = platform::Run({"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite",
                            "-sOutputFile=" + path.string(), source.string()},
                           std::chrono::seconds(60));
  fs::remove(source);
  if (!run || !run->status.ok()) throw std::runtime_error("gs could not write the label " + path.string());
}

std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> lines;
  // Empty lines are dropped, so a trailing newline adds no entry.
  for (const std::string& line : base::Split(body, "\n")) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace printertest
