// The addresses a local caller gives the printer module (a print job's
// "url", the HTML watermark route's "pdf_url" and "template_url") are
// fetched anywhere but on this computer: not the service's own routes, not
// another program listening on loopback, not the link-local cloud metadata
// address, not even through a redirect of an allowed server. Addresses on
// the local network stay allowed: the caller could reach them itself.

#include <gtest/gtest.h>

#include <functional>
#include <map>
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

// How one entry point takes an address, and the text its failure shows.
struct EntryPoint {
  std::string name;
  // The failure's text once the address has been tried.
  std::function<std::string(const std::string& url)> failure;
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

  std::string routeMessage(const testsupport::HttpResponse& reply) {
    EXPECT_EQ(reply.status, 502) << reply.body;
    const auto body = api::ParseJSON(reply.body);
    return body && (*body)["message"].is_string() ? (*body)["message"].get<std::string>() : reply.body;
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
  const std::vector<EntryPoint> entryPoints = {
      {"a print job's url",
       [&](const std::string& url) {
         const std::string id = world_.Print({{"url", url}, {"printer", "Label"}});
         return world_.WaitForStatus(id, "error")["error"].get<std::string>();
       }},
      {"pdf_url",
       [&](const std::string& url) {
         return routeMessage(world_.PostForm("/api/pdf/watermark-html", {{"pdf_url", url}, tmpl}));
       }},
      {"template_url",
       [&](const std::string& url) {
         return routeMessage(
             world_.PostForm("/api/pdf/watermark-html", {{"pdf", label_, "label.pdf"}, {"template_url", url}}));
       }},
  };
  const std::map<std::string, std::string> fixedText = {{"pdf_url", "download pdf failed"},
                                                        {"template_url", "download template url failed"}};

  for (const EntryPoint& entry : entryPoints) {
    for (const Target& target : targets) {
      SCOPED_TRACE(entry.name + ", " + target.name);
      const std::string failure = entry.failure(target.url);
      if (target.refusal.empty()) {
        EXPECT_EQ(failure.find("download refused"), std::string::npos) << failure;
      } else if (auto fixed = fixedText.find(entry.name); fixed != fixedText.end()) {
        EXPECT_EQ(failure, fixed->second + ": " + target.refusal);
      } else {
        EXPECT_EQ(failure, "Get \"" + target.url + "\": " + target.refusal);
      }
    }
  }
  EXPECT_EQ(listener_.accepted(), 0u);
  EXPECT_EQ(listener6_.accepted(), 0u);
  EXPECT_EQ(standIn_.requests("/hop.pdf"), 3) << "the allowed server is asked, its redirect refused";
}

}  // namespace
