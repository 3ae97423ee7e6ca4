// Watermark pages and templates rendered by the real browser (Debian's
// Chromium through playwright-core, from the printing tools this build
// packs) and stamped onto labels: the HTML watermark route in both modes and
// the processed files of watermarked print jobs. The watermark origin is a
// stand-in on 127.0.0.1 whose page reads the label from its local address,
// tries to reach other local addresses and reports what it found.

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/json.h"
#include "auth/auth.h"
#include "fakes/cloud_printing.h"
#include "fakes/cloud_world.h"
#include "fakes/download_server.h"
#include "fakes/watermark_origin.h"
#include "net/url.h"
#include "pdf_probe.h"
#include "platform/process.h"
#include "printer/origins.h"
#include "printer/print_jobs.h"
#include "printer/processed_file.h"
#include "printer_world.h"
#include "support/program_world.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using printertest::FormPart;

const auto* const registered = ::testing::AddGlobalTestEnvironment(new testsupport::ProgramWorld<fakes::CloudWorld>);

constexpr int kDpi = 36;

class RenderTest : public testing::Test {
 protected:
  RenderTest() {
    printertest::WriteLabel(world_.root() / "label.pdf", 3);
    label_ = testsupport::ReadFile(world_.root() / "label.pdf");
    cloud().printing().SetDocument(label_);
    fakes::ServedFile secret;
    secret.body = "top secret";
    files_.Add("/secret", secret);
    const std::string port = files_.url("").substr(std::string("http://127.0.0.1:").size());
    origin_.SetProbes({.fetches = {files_.url("/secret"), "http://localhost:" + port + "/secret",
                                   "http://[::1]:" + port + "/secret", "file:///etc/hostname",
                                   "http://127.0.0.1:1984/api/printer/queue"}});

    printer::Seams seams;
    seams.listPrinters = []() -> base::Result<std::vector<printer::Printer>> {
      return std::vector<printer::Printer>{{"Label", "Label", true, "Idle", "", ""}};
    };
    seams.printFile = [this](const std::string&, const std::string& path) {
      std::lock_guard lock(printedMu_);
      const fs::path copy = world_.root() / ("printed_" + std::to_string(printed_.size()) + ".pdf");
      fs::copy_file(path, copy);
      printed_.push_back({path, copy});
      return base::Ok();
    };
    printer::SetSeamsForTest(seams);
  }

  static fakes::FakeCloud& cloud() { return testsupport::ProgramWorld<fakes::CloudWorld>::get().cloud(); }
  // The label as the order service hands out its documents: on a configured
  // peer's origin, which downloads may reach on this computer.
  static std::string labelURL() { return cloud().apiURL() + "/files/printing_tasks/abc.pdf"; }

  // The envelope's message of a failed reply.
  static std::string message(const testsupport::HttpResponse& reply) {
    const auto body = api::ParseJSON(reply.body);
    return body && body->is_object() && (*body)["message"].is_string() ? (*body)["message"].get<std::string>()
                                                                       : reply.body;
  }

  fs::path save(const std::string& name, const std::string& bytes) {
    const fs::path file = world_.root() / name;
    testsupport::WriteFile(file, bytes);
    return file;
  }

  struct Printed {
    std::string asked;  // the file the worker printed
    fs::path copy;
  };
  std::vector<Printed> printed() {
    std::lock_guard lock(printedMu_);
    return printed_;
  }

  // The address of the watermark origin's 302 to the given address.
  std::string redirectTo(const std::string& address) const {
    return origin_.origin() + "/redirect?to=" + net::QueryEscape(address);
  }

  printertest::PrinterWorld world_;
  printertest::InstalledTools tools_{world_, KIVANDOR_PRINT_TOOLS_ARCHIVE};
  fakes::WatermarkOriginServer origin_;
  fakes::FakeDownloadServer files_;
  testsupport::ScopedEnv originSetting_{printer::kWatermarkOriginVariable, origin_.origin()};
  std::string label_;
  std::mutex printedMu_;
  std::vector<Printed> printed_;
};

TEST_F(RenderTest, ATemplateIsRenderedPerPageAndStampedOntoTheLabel) {
  const auto reply = world_.PostForm(
      "/api/pdf/watermark-html",
      {{"pdf", label_, "label.pdf"},
       {"template",
        "<p style=\"font-size:20px\">P{{.PageNum}}/{{.Total}} {{with .Data}}{{.name}}{{else}}none{{end}}</p>"},
       {"data", R"([{"name":"<b>A</b>"},{"name":"<b>B</b>"}])"}});
  ASSERT_EQ(reply.status, 200) << message(reply);
  EXPECT_EQ(reply.header("Content-Type"), "application/pdf");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"merged_label.pdf\"");
  const fs::path merged = save("merged.pdf", reply.body);
  ASSERT_EQ(printertest::PageCount(merged), 3);
  EXPECT_NE(printertest::PageText(merged, 1).find("P1/3 <b>A</b>"), std::string::npos)
      << printertest::PageText(merged, 1);
  EXPECT_NE(printertest::PageText(merged, 2).find("P2/3 <b>B</b>"), std::string::npos)
      << printertest::PageText(merged, 2);
  EXPECT_NE(printertest::PageText(merged, 3).find("P3/3 none"), std::string::npos) << printertest::PageText(merged, 3);
  // The label's own page stays what it was, the watermark's text on it.
  EXPECT_NEAR(printertest::RenderGrey(merged, 2, kDpi).at(72, 100, kDpi), 242, 3);
}

TEST_F(RenderTest, RendersLeaveNothingBehindInTheTemporaryFolder) {
  // The browser is tried under several names before the one installed here
  // starts: the launches that fail leave scratch folders too.
  auto entries = [this] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(world_.root())) names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> before = entries();
  const auto reply =
      world_.PostForm("/api/pdf/watermark-html", {{"pdf", label_, "label.pdf"}, {"template", "<p>{{.PageNum}}</p>"}});
  ASSERT_EQ(reply.status, 200) << message(reply);
  std::set<std::string> after;
  EXPECT_TRUE(testsupport::Eventually([&] { return (after = entries()) == before; }, 5s))
      << "left behind: " << testing::PrintToString(after);
}

TEST_F(RenderTest, TheWatermarkGoesOnTopUnlessOnTopIsExactlyFalse) {
  const std::string blackPage =
      "<div style=\"position:absolute; left:0; top:0; width:100%; height:100%; background:#000\"></div>";
  struct Case {
    std::string onTop;
    int level;  // the middle of the label's light half
  };
  for (const Case& test : std::vector<Case>{{"", 0}, {"false", 242}, {"FALSE", 0}}) {
    SCOPED_TRACE("on_top=" + test.onTop);
    std::vector<FormPart> parts = {{"pdf", label_, "label.pdf"}, {"template", blackPage}};
    if (!test.onTop.empty()) parts.emplace_back("on_top", test.onTop);
    const auto reply = world_.PostForm("/api/pdf/watermark-html", parts);
    ASSERT_EQ(reply.status, 200) << message(reply);
    const fs::path merged = save("merged.pdf", reply.body);
    for (int page = 1; page <= 3; ++page) {
      EXPECT_NEAR(printertest::RenderGrey(merged, page, kDpi).at(72, 216, kDpi), test.level, 3) << "page " << page;
    }
  }
}

TEST_F(RenderTest, AWatermarkPageReadsTheLabelFromItsAddressAndNoOtherLocalAddress) {
  const std::string local = "http://localhost:1984/api/printer/job/stream?id=route&original=true";
  const std::string token = *auth::GetDeviceAccessToken();
  struct Case {
    std::string rule;
    bool useAuth;
    bool isolate;  // the page's address holds the web application's host
  };
  for (const Case& test : std::vector<Case>{{"with the token, lifted out", true, true}, {"without", false, false}}) {
    SCOPED_TRACE(test.rule);
    origin_.Clear();
    testsupport::ScopedEnv webApp(printer::kWebAppOriginVariable,
                                  test.isolate ? origin_.origin() : "https://app.example.com");
    std::vector<FormPart> parts = {
        {"pdf_url", labelURL()},
        {"watermark_url", origin_.origin() + "/raw-watermark/77?localPdfUrl=" + net::QueryEscape(local)}};
    if (test.useAuth) parts.emplace_back("use_auth", "true");
    const auto reply = world_.PostForm("/api/pdf/watermark-html", parts);
    ASSERT_EQ(reply.status, 200) << message(reply);
    EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"merged_abc.pdf\"");

    ASSERT_EQ(origin_.Reports().size(), 1u);
    const nlohmann::json report = origin_.Reports()[0];
    EXPECT_EQ(report["pdf"], "%PDF- " + std::to_string(label_.size()));
    // The page reads the token itself from its local storage.
    EXPECT_EQ(report["token"], test.useAuth ? nlohmann::json(token) : nlohmann::json());
    for (const auto& [address, outcome] : report["reads"].items()) EXPECT_EQ(outcome, "blocked") << address;
    EXPECT_EQ(report["reads"].size(), 5u);
    EXPECT_EQ(files_.requests("/secret"), 0);

    const fs::path merged = save("merged.pdf", reply.body);
    ASSERT_EQ(printertest::PageCount(merged), 3);
    for (int page = 1; page <= 3; ++page) {
      const std::string text = printertest::PageText(merged, page);
      EXPECT_NE(text.find("WM-OK %PDF- " + std::to_string(label_.size())), std::string::npos) << text;
      EXPECT_EQ(text.find("[" + token + "]") != std::string::npos, test.useAuth) << text;
      EXPECT_EQ(text.find("OTHER CONTENT") == std::string::npos, test.isolate) << text;
    }
  }
}

TEST_F(RenderTest, NoHopOfAWatermarkPageReachesALocalAddress) {
  // The watermark origin's own 302 leads to a listener on this machine (not
  // the watermark origin) from a fetch, an image and a frame; WebSockets go
  // there directly. By address, by names that resolve to loopback and in the
  // IPv4-mapped IPv6 form.
  const std::string port = std::to_string(files_.port());
  const std::vector<std::string> hosts = {"127.0.0.1", "localhost", "wm.localhost", "[::ffff:127.0.0.1]"};
  fakes::PageProbes probes;
  for (const std::string& host : hosts) {
    probes.fetches.push_back(redirectTo("http://" + host + ":" + port + "/fetch"));
    probes.embeds.push_back(redirectTo("http://" + host + ":" + port + "/embed"));
    probes.sockets.push_back("ws://" + host + ":" + port + "/socket");
  }
  // Redirects within the watermark origin still lead where they point.
  const std::string withinOrigin = redirectTo(origin_.origin() + "/no-container");
  probes.fetches.push_back(withinOrigin);
  origin_.SetProbes(probes);
  // The page shows its container only after all of this, error pages of
  // its frames included: a slow machine takes a while.
  printer::Timings timings = printer::timings();
  timings.containerWait = 90s;
  printer::SetTimingsForTest(timings);

  const auto reply = world_.PostForm(
      "/api/pdf/watermark-html",
      {{"pdf", label_, "label.pdf"}, {"watermark_url", origin_.origin() + "/raw-watermark/9"}}, 150s);
  ASSERT_EQ(reply.status, 200) << message(reply);
  ASSERT_EQ(origin_.Reports().size(), 1u);
  const nlohmann::json report = origin_.Reports()[0];
  EXPECT_EQ(report["reads"].size(), probes.fetches.size());
  for (const auto& [address, outcome] : report["reads"].items()) {
    EXPECT_EQ(outcome, address == withinOrigin ? "read" : "blocked") << address;
  }
  EXPECT_EQ(report["sockets"].size(), hosts.size());
  for (const auto& [address, outcome] : report["sockets"].items()) EXPECT_EQ(outcome, "failed") << address;
  for (const char* path : {"/fetch", "/embed", "/socket"}) EXPECT_EQ(files_.requests(path), 0) << path;
  const fs::path merged = save("merged.pdf", reply.body);
  EXPECT_NE(printertest::PageText(merged, 1).find("WM-OK"), std::string::npos);
}

TEST_F(RenderTest, ARedirectToALocalAddressFailsTheWatermarkPageAndEmptiesATemplatesPictures) {
  const std::string toSecret = redirectTo(files_.url("/secret"));
  struct Case {
    std::string rule;
    FormPart content;
    int status;
    std::string outcome;  // the failure's message, or a text of the merged label
  };
  const std::vector<Case> cases = {
      {"the watermark page itself", {"watermark_url", toSecret}, 500,
       "playwright url render failed: watermark page refused: 127.0.0.1:" + std::to_string(files_.port()) +
           " is a local or private address"},
      {"a template's image and frame",
       {"template", "<p>TEMPLATE</p><img src=\"" + toSecret + "\"><iframe src=\"" + toSecret + "\"></iframe>"}, 200,
       "TEMPLATE"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.rule);
    const auto reply = world_.PostForm("/api/pdf/watermark-html", {{"pdf", label_, "label.pdf"}, test.content});
    ASSERT_EQ(reply.status, test.status) << message(reply);
    if (test.status == 200) {
      const fs::path merged = save("merged.pdf", reply.body);
      EXPECT_NE(printertest::PageText(merged, 1).find(test.outcome), std::string::npos);
    } else {
      EXPECT_EQ(message(reply), test.outcome);
    }
    EXPECT_EQ(files_.requests("/secret"), 0);
  }
}

TEST_F(RenderTest, APageWithoutTheContainerIsRenderedWholeAfterTheWait) {
  printer::Timings timings = printer::timings();
  timings.containerWait = 2s;
  printer::SetTimingsForTest(timings);
  const auto started = std::chrono::steady_clock::now();
  const auto reply = world_.PostForm(
      "/api/pdf/watermark-html", {{"pdf", label_, "label.pdf"}, {"watermark_url", origin_.origin() + "/no-container"}});
  ASSERT_EQ(reply.status, 200) << message(reply);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  const fs::path merged = save("merged.pdf", reply.body);
  EXPECT_NE(printertest::PageText(merged, 1).find("FULL-PAGE"), std::string::npos);
  EXPECT_NE(printertest::PageText(merged, 1).find("OTHER CONTENT"), std::string::npos);
}

TEST_F(RenderTest, AWatermarkedJobPrintsItsMergedFileWhileItsOwnFileStaysAsItWas) {
  const std::string id =
      world_.Print({{"url", labelURL()}, {"watermarkUrl", origin_.origin() + "/raw-watermark/5"}});
  world_.WaitForStatus(id, "success", 120s);
  ASSERT_EQ(printed().size(), 1u);
  EXPECT_EQ(fs::path(printed()[0].asked).filename(), "job_proc_" + id + ".pdf");
  for (int page = 1; page <= 3; ++page) {
    const std::string text = printertest::PageText(printed()[0].copy, page);
    EXPECT_NE(text.find("WM-OK %PDF- " + std::to_string(label_.size())), std::string::npos) << text;
  }
  ASSERT_EQ(origin_.Reports().size(), 1u);
  EXPECT_EQ(origin_.Reports()[0]["jobId"], id);
  EXPECT_EQ(origin_.Reports()[0]["localPdfUrls"], nlohmann::json::array({printer::localFileURL(id)}));
  EXPECT_TRUE(origin_.Reports()[0]["token"].is_null());

  const auto original = world_.Get("/api/printer/job/stream?id=" + id + "&original=true");
  ASSERT_EQ(original.status, 200);
  EXPECT_EQ(original.body, label_);
  const auto preview = world_.Get("/api/printer/job/stream?id=" + id);
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body, testsupport::ReadFile(printed()[0].copy));
  EXPECT_EQ(origin_.Loads("/raw-watermark/5"), 1);

  // Once the processed file is gone, the next preview renders it again.
  fs::remove(printed()[0].asked);
  const auto again = world_.Get("/api/printer/job/stream?id=" + id, 120s);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(origin_.Loads("/raw-watermark/5"), 2);
}

TEST_F(RenderTest, ThePrintWorkerAndPreviewsOfOneJobRenderItOnce) {
  // An auto-print address already carries the label's address: it is
  // named twice then, with the same value.
  const std::string id = world_.Print({{"url", labelURL()}, {"copies", 2}, {"watermarkUrl", ""}});
  world_.WaitForStatus(id, "success");
  const std::string watermarked = world_.Print({{"url", labelURL()},
                                                {"watermarkUrl", origin_.origin() + "/raw-watermark/6?localPdfUrl=" +
                                                                     net::QueryEscape("http://x.test/label.pdf")}});
  std::vector<std::thread> previews;
  std::atomic<int> served{0};
  for (int i = 0; i < 2; ++i) {
    previews.emplace_back([&] {
      if (world_.Get("/api/printer/job/stream?id=" + watermarked, 120s).status == 200) ++served;
    });
  }
  for (std::thread& preview : previews) preview.join();
  world_.WaitForStatus(watermarked, "success", 120s);
  EXPECT_EQ(served, 2);
  EXPECT_EQ(origin_.Loads("/raw-watermark/6"), 1);
  ASSERT_EQ(origin_.Reports().size(), 1u);
  EXPECT_EQ(origin_.Reports()[0]["localPdfUrls"],
            nlohmann::json::array({"http://x.test/label.pdf", printer::localFileURL(watermarked)}));
  // The job without a watermark page printed its own file, twice.
  ASSERT_EQ(printed().size(), 3u);
  EXPECT_EQ(fs::path(printed()[0].asked).filename(), "job_" + id + ".pdf");
  EXPECT_EQ(printed()[0].asked, printed()[1].asked);
}

// A label that the PDF library opens but cannot walk to the end is the
// caller's mistake at both watermark routes, told with the route's own
// text; a sound label is stamped.
TEST_F(RenderTest, ALabelDamagedInsideIsTheCallersMistakeAtBothWatermarkRoutes) {
  std::vector<unsigned char> black(20 * 10 * 3, 0);
  std::string picture;
  stbi_write_png_to_func([](void* context, void* bytes,
                            int size) { static_cast<std::string*>(context)->append(static_cast<char*>(bytes), size); },
                         &picture, 20, 10, 3, black.data(), 20 * 3);
  const std::string damaged = printertest::DamagedInside(label_);
  const std::vector<FormPart> page = {{"template", "<p>{{.PageNum}}</p>"}};
  const std::vector<FormPart> pictures = {{"images", picture, "logo.png"},
                                          {"config", R"([{"page":1,"image":"logo.png"}])"}};
  struct Case {
    std::string route;
    std::vector<FormPart> watermark;
    std::string label;
    int status;
    std::string message;  // the start of the failure's text
  };
  const std::vector<Case> cases = {
      {"/api/pdf/watermark-html", page, label_, 200, ""},
      {"/api/pdf/watermark-html", page, damaged, 400,
       "merge failed: operation for string attempted on object of type null"},
      {"/api/pdf/watermark", pictures, label_, 200, ""},
      {"/api/pdf/watermark", pictures, damaged, 400,
       "watermark failed: operation for string attempted on object of type null"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.route + (test.status == 200 ? ", sound label" : ", damaged label"));
    std::vector<FormPart> parts = test.watermark;
    parts.emplace_back("pdf", test.label, "label.pdf");
    const auto reply = world_.PostForm(test.route, parts);
    EXPECT_EQ(reply.status, test.status) << message(reply);
    if (test.status == 200) {
      EXPECT_EQ(printertest::PageCount(save("stamped.pdf", reply.body)), 3);
    } else {
      EXPECT_TRUE(message(reply).starts_with(test.message)) << message(reply);
    }
  }
}

TEST_F(RenderTest, ABrowserThatCannotStartOrARenderThatTakesTooLongFails) {
  // Only node on the way: no channel is installed, the driver brings no
  // browser of its own and the system's is not found.
  const fs::path bin = world_.root() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(platform::LookPath("node"), bin / "node");
  {
    testsupport::ScopedEnv path("PATH", bin.string());
    const auto reply = world_.PostForm("/api/pdf/watermark-html", {{"pdf", label_, "label.pdf"}, {"template", "x"}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(message(reply).starts_with("playwright failed: failed to launch any browser: ")) << message(reply);
  }

  printer::Timings timings = printer::timings();
  // The driver gives up after one second, long before the render would be
  // stopped from outside, however slowly the machine starts it.
  timings.renderTimeout = 120s;
  timings.renderDriverMargin = 119s;
  printer::SetTimingsForTest(timings);
  const auto reply = world_.PostForm(
      "/api/pdf/watermark-html", {{"pdf", label_, "label.pdf"}, {"watermark_url", origin_.origin() + "/no-container"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(message(reply), "playwright url render failed: render timed out after 1000 ms");
  // Nothing of the render is left running: neither the driver (its script
  // lies in this test's folder) nor the browser (its profile too).
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto found = platform::Run({"pgrep", "-f", world_.root().string()}, 10s);
        return found && found->out.empty();
      },
      10s));
}

}  // namespace
