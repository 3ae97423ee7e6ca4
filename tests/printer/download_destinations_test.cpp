// The addresses a local caller gives the printer module (a print job's
// "url", the HTML watermark route's "pdf_url" and "template_url") are
// fetched anywhere but on this computer: not the service's own routes, not
// another program listening on loopback, not the link-local cloud metadata
// address, not even through a redirect of an allowed server. Addresses on
// the local network stay allowed: the caller could reach them itself. A
// refused address is the caller's mistake, answered 4xx; one that is
// allowed but does not answer is the far side's, answered 5xx.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/json.h"
#include "fakes/download_server.h"
#include "printer_world.h"
#include "support/counting_listener.h"

namespace {

using namespace std::chrono_literals;
using printertest::FormPart;

// One address and what the download of it comes to.
struct Target {
  std::string name;
  std::string url;
  std::string refusal;  // the reason given; "" when the rule lets the address through
};

// What an entry point answered: a route's reply status (0 for a job's
// status) and the failure's text.
struct Answer {
  int status = 0;
  std::string message;
};

// How one entry point takes an address, the text and status of its failure.
struct EntryPoint {
  std::string name;
  std::string fixedText;  // what the route's message begins with, before the reason
  int refusedStatus = 0;  // the status when the address was refused
  int failedStatus = 0;   // the status when the address was tried and failed
  // The answer once the address has been tried.
  std::function<Answer(const std::string& url)> failure;
};

class DownloadDestinationsTest : public testing::Test {
 protected:
  DownloadDestinationsTest() {
    printer::Seams seams;
    seams.listPrinters = []() -> base::Result<std::vector<printer::Printer>> {
      return std::vector<printer::Printer>{{"Label", "Label", true, "Idle", "", ""}};
    };
    seams.printFile = [](const std::string&, const std::string&) { return base::Ok(); };
    printer::SetSeamsForTest(seams);
    // Short, for the one address that is only tried: nothing answers it.
    printer::Timings timings = printer::timings();
    timings.downloadTimeout = 2s;
    timings.routeDownloadTimeout = 2s;
    printer::SetTimingsForTest(timings);
    printertest::WriteLabel(world_.root() / "label.pdf", 1);
    label_ = testsupport::ReadFile(world_.root() / "label.pdf");
    fakes::ServedFile hop;
    hop.redirectTo = listener_.url("/label.pdf");
    standIn_.Add("/hop.pdf", hop);
  }

  Answer routeAnswer(const testsupport::HttpResponse& reply) {
    const auto body = api::ParseJSON(reply.body);
    return {reply.status, body && (*body)["message"].is_string() ? (*body)["message"].get<std::string>() : reply.body};
  }

  printertest::PrinterWorld world_;
  std::string label_;
  testsupport::CountingListener listener_;
  testsupport::CountingListener listener6_{"::1"};
  // An allowed server: its origin is a configured peer's.
  fakes::FakeDownloadServer standIn_;
  testsupport::ScopedEnv standInConfigured_{"KIVANDOR_OMS_BASE_URL", standIn_.url("/inventory")};
};

TEST_F(DownloadDestinationsTest, AddressesOnThisComputerAreRefusedAtEveryEntryPoint) {
  ASSERT_TRUE(listener_.listening());
  const std::string loopback = "download refused: 127.0.0.1 is this computer (loopback)";
  std::vector<Target> targets = {
      {"the service's own route", "http://127.0.0.1:" + std::to_string(world_.port()) + "/api/printer/queue", loopback},
      {"a program listening on loopback", listener_.url("/label.pdf"), loopback},
      {"the unspecified address", "http://0.0.0.0:" + std::to_string(listener_.port()) + "/label.pdf",
       "download refused: 0.0.0.0 is this computer (unspecified address)"},
      {"a redirect of an allowed server to loopback", standIn_.url("/hop.pdf"), loopback},
      {"the cloud metadata address", "http://169.254.169.254/latest/meta-data/",
       "download refused: 169.254.169.254 is a link-local address"},
      {"an address on the local network", "http://10.255.255.1/label.pdf", ""},
  };
  if (listener6_.listening()) {
    targets.push_back(
        {"IPv6 loopback", listener6_.url("/label.pdf"), "download refused: ::1 is this computer (loopback)"});
  }

  const FormPart tmpl{"template", "P{{.PageNum}}"};
  // The print job's file is asked for by the job stream route once the
  // worker has failed the job.
  std::string jobID;
  const std::vector<EntryPoint> entryPoints = {
      {"a print job's url", "", 0, 0,
       [&](const std::string& url) {
         jobID = world_.Print({{"url", url}, {"printer", "Label"}});
         return Answer{0, world_.WaitForStatus(jobID, "error")["error"].get<std::string>()};
       }},
      {"the print job's file", "failed to prepare preview", 422, 500,
       [&](const std::string&) { return routeAnswer(world_.Get("/api/printer/job/stream?id=" + jobID)); }},
      {"pdf_url", "download pdf failed", 400, 502,
       [&](const std::string& url) {
         return routeAnswer(world_.PostForm("/api/pdf/watermark-html", {{"pdf_url", url}, tmpl}));
       }},
      {"template_url", "download template url failed", 400, 502,
       [&](const std::string& url) {
         return routeAnswer(
             world_.PostForm("/api/pdf/watermark-html", {{"pdf", label_, "label.pdf"}, {"template_url", url}}));
       }},
  };

  for (const Target& target : targets) {
    for (const EntryPoint& entry : entryPoints) {
      SCOPED_TRACE(entry.name + ", " + target.name);
      const Answer answer = entry.failure(target.url);
      EXPECT_EQ(answer.status, target.refusal.empty() ? entry.failedStatus : entry.refusedStatus) << answer.message;
      const std::string refused = "Get \"" + target.url + "\": " + target.refusal;
      if (target.refusal.empty()) {
        EXPECT_EQ(answer.message.find("download refused"), std::string::npos) << answer.message;
      } else if (entry.name == "a print job's url") {
        EXPECT_EQ(answer.message, refused);
      } else if (entry.name == "the print job's file") {
        EXPECT_EQ(answer.message, entry.fixedText + ": " + refused);
      } else {
        EXPECT_EQ(answer.message, entry.fixedText + ": " + target.refusal);
      }
    }
  }
  EXPECT_EQ(listener_.accepted(), 0u);
  EXPECT_EQ(listener6_.accepted(), 0u);
  EXPECT_EQ(standIn_.requests("/hop.pdf"), 4) << "the allowed server is asked, its redirect refused";
}

}  // namespace
