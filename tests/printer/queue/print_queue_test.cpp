// Printing on the machine's CUPS queue "PDF" (the cups-pdf backend writes
// every job as a PDF into the PDF folder of its owner's home).

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "api/json.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/strings.h"
#include "fakes/download_server.h"
#include "fakes/watermark_origin.h"
#include "platform/printers.h"
#include "platform/process.h"
#include "printer/origins.h"
#include "printer/pdf_pages.h"
#include "printer/readiness.h"
#include "pdf_probe.h"
#include "printer_world.h"
#include "support/service_process.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kQueue = "PDF";

fs::path outputFolder() {
  const passwd* user = ::getpwuid(::getuid());
  return fs::path(user != nullptr ? user->pw_dir : "/root") / "PDF";
}

std::string uniqueStem(const std::string& base) { return base + "_" + base::HexEncode(*base::RandomBytes(4)); }

// The files the queue wrote for a title, by name.
std::vector<fs::path> printedFiles(const std::string& titleStart) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(outputFolder(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(titleStart) && name.ends_with(".pdf")) files.push_back(entry.path());
  }
  return files;
}

std::vector<fs::path> waitForPrinted(const std::string& titleStart, size_t count) {
  std::vector<fs::path> files;
  testsupport::Eventually(
      [&] {
        files = printedFiles(titleStart);
        return files.size() >= count;
      },
      60s, 100ms);
  return files;
}

int pageCount(const fs::path& pdf) {
  auto run = platform::Run({"qpdf", "--show-npages", pdf.string()}, 30s);
  if (!run || !run->status.ok()) return -1;
  return std::atoi(run->out.c_str());
}

// Earlier jobs (of this program or another) are done with.
bool queueIdle() {
  auto queues = platform::ListPrinterQueues();
  if (!queues) return false;
  for (const auto& queue : *queues) {
    if (queue.name == kQueue) return queue.status == "Idle";
  }
  return false;
}

// Grey levels of the middle row of a page rendered at 20 dpi.
std::vector<unsigned char> middleRow(const fs::path& pdf, int page) {
  const printertest::GreyPage grey = printertest::RenderGrey(pdf, page, 20);
  const auto row = grey.pixels.begin() + static_cast<std::ptrdiff_t>(grey.height / 2) * grey.width;
  return std::vector<unsigned char>(row, row + grey.width);
}

class PrintQueueTest : public testing::Test {
 protected:
  printertest::PrinterWorld world_;
  printertest::InstalledTools tools_{world_, KIVANDOR_PRINT_TOOLS_ARCHIVE};
};

// The test queue's own default paper ("media-default"): A4.
constexpr double kQueueWidth = 595;
constexpr double kQueueHeight = 842;

// A 4x6 in label comes out on the queue's paper in hard black and white.
TEST_F(PrintQueueTest, CopiesPrintTheLabelInHardBlackAndWhite) {
  const std::string stem = uniqueStem("label");
  const fs::path label = world_.root() / (stem + ".pdf");
  printertest::WriteLabel(label, 3);
  const std::string id = world_.Print({{"path", label.string()}, {"printer", kQueue}, {"copies", 2}});
  world_.WaitForStatus(id, "success", 120s);

  const std::vector<fs::path> printed = waitForPrinted(stem + "-", 2);
  ASSERT_EQ(printed.size(), 2u) << "in " << outputFolder();
  for (const fs::path& file : printed) {
    SCOPED_TRACE(file.string());
    // The queue writes its file while it converts the job: complete once it reads as a PDF.
    EXPECT_TRUE(testsupport::Eventually([&] { return pageCount(file) == 3; }, 60s, 100ms));
    const auto paper = printer::firstPageSize(file.string());
    ASSERT_TRUE(paper);
    EXPECT_NEAR(paper->width, kQueueWidth, 1);
    EXPECT_NEAR(paper->height, kQueueHeight, 1);
    for (int page : {1, 3}) {
      const std::vector<unsigned char> row = middleRow(file, page);
      ASSERT_FALSE(row.empty());
      // The light grey half is white, the mid grey half black: no grey left.
      EXPECT_EQ(row[row.size() * 3 / 10], 255) << "page " << page;
      EXPECT_EQ(row[row.size() * 7 / 10], 0) << "page " << page;
      for (unsigned char level : row) EXPECT_TRUE(level == 0 || level == 255) << int(level);
    }
    fs::remove(file);
  }
}

// A label a little narrower than the paper's proportions is laid out on the
// queue's own paper once: as wide as the paper, its height in proportion,
// with blank bands above and below (laid out on another paper first and then
// filled onto this one by the queue, it would be cut at the sides instead).
TEST_F(PrintQueueTest, ALabelIsLaidOutOnTheQueuesPaperKeepingItsProportions) {
  const std::string stem = uniqueStem("narrow");
  const fs::path label = world_.root() / (stem + ".pdf");
  constexpr int kLabelWidth = 296;
  constexpr int kLabelHeight = 400;
  printertest::WriteLabel(label, 1, kLabelWidth, kLabelHeight);
  const std::string id = world_.Print({{"path", label.string()}, {"printer", kQueue}});
  world_.WaitForStatus(id, "success", 120s);
  const std::vector<fs::path> printed = waitForPrinted(stem + "-", 1);
  ASSERT_EQ(printed.size(), 1u) << "in " << outputFolder();
  EXPECT_TRUE(testsupport::Eventually([&] { return pageCount(printed[0]) == 1; }, 60s, 100ms));

  const double band = (kQueueHeight - kLabelHeight * kQueueWidth / kLabelWidth) / 2;
  const printertest::GreyPage page = printertest::RenderGrey(printed[0], 1, 36);
  const double darkHalf = kQueueWidth * 0.75;
  EXPECT_EQ(page.at(darkHalf, band / 2, 36), 255);
  EXPECT_EQ(page.at(darkHalf, band + 6, 36), 0);
  EXPECT_EQ(page.at(darkHalf, kQueueHeight - band - 6, 36), 0);
  EXPECT_EQ(page.at(darkHalf, kQueueHeight - band / 2, 36), 255);
  fs::remove(printed[0]);
}

TEST_F(PrintQueueTest, AWatermarkedLabelPrintsWithItsWatermarkOnEveryPage) {
  // The stand-in's watermark is a black band across the middle of the page.
  fakes::WatermarkOriginServer origin;
  testsupport::ScopedEnv originSetting(printer::kWatermarkOriginVariable, origin.origin());
  const fs::path label = world_.root() / (uniqueStem("marked") + ".pdf");
  printertest::WriteLabel(label, 2);
  const std::string id = world_.Print(
      {{"path", label.string()}, {"printer", kQueue}, {"watermarkUrl", origin.origin() + "/raw-watermark/9"}});
  world_.WaitForStatus(id, "success", 120s);

  // What prints is the job's processed file, and the queue names it so.
  const std::vector<fs::path> printed = waitForPrinted("job_proc_" + id + "-", 1);
  ASSERT_EQ(printed.size(), 1u) << "in " << outputFolder();
  EXPECT_TRUE(testsupport::Eventually([&] { return pageCount(printed[0]) == 2; }, 60s, 100ms));
  for (int page : {1, 2}) {
    const std::vector<unsigned char> row = middleRow(printed[0], page);
    ASSERT_FALSE(row.empty());
    // The label's light half, white when printed, is black under the band.
    EXPECT_EQ(row[row.size() * 3 / 10], 0) << "page " << page;
  }
  fs::remove(printed[0]);
  ASSERT_EQ(origin.Reports().size(), 1u);
  EXPECT_EQ(origin.Reports()[0]["pdf"], "%PDF- " + std::to_string(fs::file_size(label)));
}

TEST_F(PrintQueueTest, AMissingQueueFailsTheJobWithCopiesCapped) {
  const fs::path label = world_.root() / "label.pdf";
  printertest::WriteLabel(label, 1);
  const std::string id = world_.Print({{"path", label.string()}, {"printer", "NoSuchQueue"}, {"copies", 5000}});
  const api::Json job = world_.WaitForStatus(id, "error");
  EXPECT_EQ(job["request"]["copies"], 1000);
  EXPECT_EQ(job["error"], "printer check failed: printer 'NoSuchQueue' not found");
}

TEST_F(PrintQueueTest, TheListShowsTheQueueAndAStoppedQueueFailsItsJobs) {
  ASSERT_TRUE(testsupport::Eventually(queueIdle, 60s, 100ms));
  const api::Json list = world_.Data(world_.Get("/api/printer/list"));
  api::Json pdf;
  for (const api::Json& entry : list) {
    if (entry["name"] == kQueue) pdf = entry;
  }
  EXPECT_EQ(
      api::EncodeJSON(pdf),
      R"x({"id":"PDF","name":"PDF","isDefault":true,"status":"Idle","driver":"Generic CUPS-PDF Printer (w/ options)",)x"
      R"x("port":"cups-pdf:/"})x");
  const auto media = platform::PrinterMediaSize(kQueue);
  ASSERT_TRUE(media);
  EXPECT_NEAR(media->width, kQueueWidth, 1);
  EXPECT_NEAR(media->height, kQueueHeight, 1);

  ASSERT_TRUE(platform::Run({"cupsdisable", kQueue}, 30s)->status.ok());
  struct Enable {
    ~Enable() { (void)platform::Run({"cupsenable", kQueue}, 30s); }
  } enableAgain;
  const api::Json stopped = world_.Data(world_.Get("/api/printer/list"));
  for (const api::Json& entry : stopped) {
    if (entry["name"] == kQueue) {
      EXPECT_EQ(entry["status"], "Stopped");
    }
  }
  printer::resetPrinterCacheForTest();
  const std::string id = world_.Print({{"content", "x"}, {"type", "pdf"}, {"printer", kQueue}});
  EXPECT_EQ(world_.WaitForStatus(id, "error")["error"], "printer 'PDF' is not ready (Status: Stopped)");
}

TEST(PrintingProgram, InstallsItsToolsPrintsTheTestPageAndServesJobFiles) {
  const std::string archive = testsupport::ReadFile(KIVANDOR_PRINT_TOOLS_ARCHIVE);
  fakes::FakeDownloadServer downloads;
  fakes::ServedFile file;
  file.body = archive;
  downloads.Add("/static/libs.tgz", file);
  testsupport::ServiceProcess service;
  service.setEnv("KIVANDOR_PRINT_TOOLS_ARCHIVE_URL", downloads.url("/static/libs.tgz"));
  service.setEnv("KIVANDOR_PRINT_TOOLS_ARCHIVE_SHA256", base::SHA256Hex(archive));
  fs::create_directories(service.workDir());
  printertest::WriteLabel(service.workDir() / "zir_test.pdf", 1);
  ASSERT_TRUE(service.Start());
  const int port = testsupport::ServiceProcess::kPort;

  const auto check = testsupport::Request(port, "GET", "/api/printer/lib-check?minFree=1", {}, "", 60s);
  EXPECT_NE(check.body.find(R"({"status": "success", "message": "libs installed", "taskIndex": 1, "taskTotal": 1})"),
            std::string::npos)
      << check.body;
  const auto upToDate = testsupport::Request(port, "GET", "/api/printer/lib-check", {}, "", 30s);
  EXPECT_TRUE(upToDate.body.starts_with(R"({"status": "ok", "message": "libs are up to date", "path": ")"))
      << upToDate.body;

  std::set<fs::path> before;
  for (const fs::path& printed : printedFiles("zir_test-")) before.insert(printed);
  const auto test = testsupport::Request(port, "GET", "/api/printer/test?printer=PDF");
  ASSERT_EQ(test.status, 200) << test.body;
  const auto reply = api::ParseJSON(test.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"], "Test print job sent to default printer");
  EXPECT_EQ(api::EncodeJSON((*reply)["source"]), R"({"file":"zir_test.pdf","found":"true"})");
  std::vector<fs::path> fresh;
  testsupport::Eventually(
      [&] {
        fresh.clear();
        for (const fs::path& printed : printedFiles("zir_test-")) {
          if (!before.contains(printed)) fresh.push_back(printed);
        }
        return !fresh.empty();
      },
      60s, 100ms);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(testsupport::Eventually([&] { return pageCount(fresh[0]) == 1; }, 60s, 100ms));
  fs::remove(fresh[0]);

  const std::string id = (*reply)["jobId"];
  const auto head =
      testsupport::Request(port, "GET", "/api/printer/job/stream?id=" + id + "&original=true", {"Range: bytes=0-4"});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "%PDF-");
  EXPECT_EQ(head.header("Content-Type"), "application/pdf");
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
