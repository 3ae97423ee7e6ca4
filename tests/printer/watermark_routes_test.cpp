// The two PDF watermark routes over HTTP, up to the point where a browser
// would be needed (the printing tools are not installed here), and the
// watermark origin that every watermark page address must lie on.

#include "printer/watermark_routes.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/json.h"
#include "fakes/download_server.h"
#include "net/url.h"
#include "pdf_probe.h"
#include "printer/origins.h"
#include "printer/print_jobs.h"
#include "printer/upload_form.h"
#include "printer_world.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using printertest::FormPart;

// A 20 by 10 all-black RGB PNG made in memory; the callback appends each chunk stb writes to the
// string given as context.
std::string pngPicture() {
  std::vector<unsigned char> pixels(20 * 10 * 3, 0);
  std::string out;
  stbi_write_png_to_func([](void* context, void* bytes,
                            int size) { static_cast<std::string*>(context)->append(static_cast<char*>(bytes), size); },
                         &out, 20, 10, 3, pixels.data(), 20 * 3);
  return out;
}

// Only the header of a PNG picture of that size: enough to be measured,
// never decoded.
std::string pngHeader(uint32_t width, uint32_t height) {
  // The bytes hold zeros, so the length is given explicitly; a string built from a plain char
  // pointer would stop at the first zero.
  std::string head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t value : {width, height}) {
    // Width then height, four bytes each, most significant first: 5000 becomes 00 00 13 88.
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  // Nine bytes given with their count for the same reason.
  head.append("\x08\x02\0\0\0\0\0\0\0", 9);
  return head;
}

// One refused request: the parts to post, the expected status and message start, and a query added
// to the route.
struct Refusal {
  std::string rule;
  std::vector<FormPart> parts;
  int status;
  std::string message;  // the start of the envelope's message
  std::string query = "";
};

class WatermarkRoutesTest : public testing::Test {
 protected:
  // Every test gets a three-page label, one idle printer named Label, and a printFile that blocks
  // while the gate is closed.
  WatermarkRoutesTest() {
    printertest::WriteLabel(world_.root() / "label.pdf", 3);
    label_ = testsupport::ReadFile(world_.root() / "label.pdf");
    printer::Seams seams;
    seams.listPrinters = []() -> base::Result<std::vector<printer::Printer>> {
      return std::vector<printer::Printer>{{"Label", "Label", true, "Idle", "", ""}};
    };
    // Waiting under gateMu_ lets a test hold the print worker on one job by closing the gate.
    seams.printFile = [this](const std::string&, const std::string&) {
      std::unique_lock lock(gateMu_);
      gateOpen_.wait(lock, [this] { return open_; });
      return base::Ok();
    };
    printer::SetSeamsForTest(seams);
  }
  // Opening the gate at teardown releases any print still waiting.
  ~WatermarkRoutesTest() override { openGate(true); }

  // Printing waits while the gate is closed.
  void openGate(bool open) {
    std::lock_guard lock(gateMu_);
    open_ = open;
    // Every waiter wakes and rechecks open_ under the lock.
    gateOpen_.notify_all();
  }

  void expectRefusals(const std::string& route, const std::vector<Refusal>& cases) {
    for (const Refusal& test : cases) {
      SCOPED_TRACE(test.rule);
      // query is added to the route, so a case can send a value in the address as well as the
      // form.
      const auto reply = world_.PostForm(route + test.query, test.parts);
      EXPECT_EQ(reply.status, test.status) << reply.body;
      const auto body = api::ParseJSON(reply.body);
      ASSERT_TRUE(body && body->is_object()) << reply.body;
      EXPECT_EQ((*body)["code"], "ERROR");
      EXPECT_TRUE((*body)["data"].is_null());
      // A missing or non-string message becomes empty and then fails the prefix check.
      const std::string message = (*body)["message"].is_string() ? (*body)["message"].get<std::string>() : "";
      EXPECT_TRUE(message.starts_with(test.message)) << message;
      // The request's folder, the data and the temporary folders all lie
      // in the world's folder: no reply names a path there.
      EXPECT_EQ(message.find(world_.root().string()), std::string::npos) << message;
    }
  }

  // No request leaves a folder of its own behind.
  void expectNoRequestFolders() {
    for (const auto& entry : fs::directory_iterator(world_.root())) {
      // Only the top level of the world's folder is listed, where request folders with this prefix
      // would be left.
      EXPECT_FALSE(entry.path().filename().string().starts_with("kivandor-watermark-")) << entry.path();
    }
  }

  printertest::PrinterWorld world_;
  std::string label_;
  std::mutex gateMu_;
  std::condition_variable gateOpen_;
  // Starts open, so prints finish unless a test closes the gate.
  bool open_ = true;
};

TEST_F(WatermarkRoutesTest, PicturesComeBackStampedUnderASafeName) {
  // Unknown keys are ignored; "image" ties the entry to the uploaded picture of that file name.
  const std::string config = R"([{"page":2,"image":"logo.png","width":1,"rotation":90,"unknown":"ignored"}])";
  const auto reply = world_.PostForm(
      "/api/pdf/watermark",
      {{"pdf", label_, "../../my label (1).pdf"}, {"images", pngPicture(), "logo.png"}, {"config", config}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/pdf");
  // The upload keeps only its base name with spaces and brackets turned to underscores: ../../my
  // label (1).pdf gives watermarked_my_label__1_.pdf.
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"watermarked_my_label__1_.pdf\"");
  const fs::path stamped = world_.root() / "stamped.pdf";
  testsupport::WriteFile(stamped, reply.body);
  ASSERT_EQ(printertest::PageCount(stamped), 3);
  // Image references appear only on the page the config named, page 2.
  EXPECT_EQ(printertest::PageContent(stamped, 1).find("/Im"), std::string::npos);
  EXPECT_NE(printertest::PageContent(stamped, 2).find("/Im"), std::string::npos);

  // The query's config wins over the form's.
  const auto fromQuery =
      world_.PostForm("/api/pdf/watermark?config=" + net::QueryEscape(R"([{"page":3,"image":"logo.png"}])"),
                      {{"pdf", label_, "label.pdf"}, {"images", pngPicture(), "logo.png"}, {"config", "[]"}});
  // Had the form's empty list been used, the request would be refused as naming no picture;
  // success and the stamp on page 3 show the query's config was taken.
  ASSERT_EQ(fromQuery.status, 200) << fromQuery.body;
  EXPECT_EQ(fromQuery.header("Content-Disposition"), "attachment; filename=\"watermarked_label.pdf\"");
  testsupport::WriteFile(stamped, fromQuery.body);
  EXPECT_NE(printertest::PageContent(stamped, 3).find("/Im"), std::string::npos);
  expectNoRequestFolders();
}

TEST_F(WatermarkRoutesTest, ThePictureRouteRefusesWithItsReasons) {
  // Parts valid on their own, mixed so each case breaks one rule.
  const FormPart pdf{"pdf", label_, "label.pdf"};
  const FormPart picture{"images", pngPicture(), "logo.png"};
  const FormPart onPage1{"config", R"([{"page":1,"image":"logo.png"}])"};
  expectRefusals(
      "/api/pdf/watermark",
      {
          {"no pdf", {picture, {"config", "[]"}}, 400, "missing 'pdf' file"},
          {"no config", {pdf, picture}, 400, "missing 'config' json"},
          {"config not a list", {pdf, picture, {"config", R"({"page":1})"}}, 400, "invalid config json: "},
          {"config not JSON", {pdf, picture, {"config", "[{"}}, 400, "invalid config json: "},
          {"config nested deeply", {pdf, picture, {"config", std::string(100000, '[') + std::string(100000, ']')}}, 400,
           "invalid config json: "},
          {"an empty config", {pdf, picture, {"config", "[]"}}, 400,
           "watermark failed: the config names no uploaded picture"},
          {"entries naming no uploaded picture",
           {pdf, picture, {"config", R"([{"page":1,"image":"other.png"}])"}},
           400,
           "watermark failed: the config names no uploaded picture"},
          // The caller's mistakes, told as such.
          {"a page beyond the document",
           {pdf, picture, {"config", R"([{"page":5,"image":"logo.png"}])"}},
           400,
           "watermark failed: page 5 is beyond the document's 3 pages"},
          {"a label that is no PDF", {{"pdf", "hello", "label.pdf"}, picture, onPage1}, 400, "watermark failed: "},
          {"a label cut in half",
           {{"pdf", label_.substr(0, label_.size() / 2), "label.pdf"}, picture, onPage1},
           400,
           "watermark failed: "},
          {"a label damaged inside",
           {{"pdf", printertest::DamagedInside(label_), "label.pdf"}, picture, onPage1},
           400,
           "watermark failed: operation for string attempted on object of type null"},
          {"a picture that is no picture",
           {pdf, {"images", "not a picture at all", "logo.png"}, onPage1},
           400,
           "watermark failed: failed to create watermark config for page 1: not a picture that can be read: "},
      });
  // A body that is not multipart form data is refused with the form-reading message.
  const auto notForm = world_.Send("POST", "/api/pdf/watermark", "{}");
  EXPECT_EQ(notForm.status, 400);
  EXPECT_NE(notForm.body.find("\"file too large or invalid form\""), std::string::npos) << notForm.body;
  expectNoRequestFolders();
}

TEST_F(WatermarkRoutesTest, PicturesBeyondTheLimitsOfOneRequestAreRefusedBeforeAnyIsDecoded) {
  // 21 pages, so each page can take its own picture, one beyond the limit of 20.
  printertest::WriteLabel(world_.root() / "long.pdf", 21);
  const FormPart pdf{"pdf", testsupport::ReadFile(world_.root() / "long.pdf"), "long.pdf"};
  // Builds a config with one entry per page from 1 to pages, naming the picture that picture(page)
  // returns.
  const auto onPages = [](int pages, const std::function<std::string(int)>& picture) {
    api::Json config = api::Json::array();
    for (int page = 1; page <= pages; ++page) config.push_back({{"page", page}, {"image", picture(page)}});
    return FormPart{"config", api::EncodeJSON(config)};
  };
  std::vector<FormPart> manyPictures = {pdf, onPages(21, [](int page) { return std::to_string(page) + ".png"; })};
  // 21 distinct uploads, 1.png to 21.png, one named by each page.
  for (int page = 1; page <= 21; ++page) manyPictures.push_back({"images", pngPicture(), std::to_string(page) + ".png"});
  // 5000 by 4000 is 20 million pixels, under the 25 million limit for one picture, but two make 40
  // million, past the 30 million for a request; a header alone suffices because limits are checked
  // before decoding.
  const FormPart large1{"images", pngHeader(5000, 4000), "large1.png"};
  const FormPart large2{"images", pngHeader(5000, 4000), "large2.png"};
  expectRefusals(
      "/api/pdf/watermark",
      {
          {"more pictures than one request stamps", manyPictures, 400,
           "watermark failed: 21 pictures to stamp, beyond the limit of 20"},
          {"more pixels in all than one request stamps",
           {pdf, large1, large2, onPages(2, [](int page) { return "large" + std::to_string(page) + ".png"; })},
           400,
           "watermark failed: pictures of 40000000 pixels in all, beyond the limit of 30000000 pixels"},
          {"one picture too large",
           {pdf, {"images", pngHeader(6000, 5000), "huge.png"}, onPages(1, [](int) { return "huge.png"; })},
           400,
           "watermark failed: failed to create watermark config for page 1: a picture of 6000x5000 pixels is beyond "
           "the limit of 25000000 pixels"},
      });
  // One picture on every page counts once.
  const auto everyPage = world_.PostForm(
      "/api/pdf/watermark",
      {pdf, {"images", pngPicture(), "logo.png"}, onPages(21, [](int) { return "logo.png"; })});
  // Only the start of the body is printed, as a successful reply is the PDF itself.
  EXPECT_EQ(everyPage.status, 200) << everyPage.body.substr(0, 300);
  expectNoRequestFolders();
}

TEST_F(WatermarkRoutesTest, TheHtmlRouteRefusesWithItsReasonsBeforeAnyRender) {
  // Serves labels and templates locally so downloads fail in known ways.
  fakes::FakeDownloadServer downloads;
  // On the order service's origin, a configured peer that downloads may
  // reach on this computer.
  testsupport::ScopedEnv downloadsOrigin("KIVANDOR_OMS_BASE_URL", downloads.url("/inventory"));
  fakes::ServedFile stalled;
  stalled.body = label_;
  // The body stops after 100 bytes; with the 500 ms route download limit set below, the download
  // fails instead of hanging.
  stalled.stallAfter = 100;
  downloads.Add("/stalled.pdf", stalled);
  printer::Timings timings = printer::timings();
  timings.routeDownloadTimeout = 500ms;
  printer::SetTimingsForTest(timings);

  const FormPart pdf{"pdf", label_, "label.pdf"};
  // A minimal valid template, so each case fails on what else it sends.
  const FormPart tmpl{"template", "P{{.PageNum}}"};
  // 400 marks bad input, 502 a failed download, and 500 a render that cannot start because the
  // playwright driver is missing from the tools.
  expectRefusals(
      "/api/pdf/watermark-html",
      {
          {"neither pdf nor pdf_url", {tmpl}, 400, "missing 'pdf' file or 'pdf_url'"},
          {"a label address that answers 404",
           {{"pdf_url", downloads.url("/missing.pdf")}, tmpl},
           502,
           "download pdf failed"},
          {"a label address that is no web address",
           {{"pdf_url", "file:///etc/hostname"}, tmpl},
           400,
           "download pdf failed: not an http or https address"},
          {"a label download that stalls",
           {{"pdf_url", downloads.url("/stalled.pdf")}, tmpl},
           502,
           "download pdf failed"},
          {"template mode: a label that is no PDF", {{"pdf", "hello", "x.pdf"}, tmpl}, 400, "invalid pdf: "},
          {"template mode: a label cut in half",
           {{"pdf", label_.substr(0, label_.size() / 2), "x.pdf"}, tmpl},
           400,
           "invalid pdf: "},
          {"data that is no JSON", {pdf, tmpl, {"data", "{"}}, 400, "invalid json data"},
          {"data with more than one value", {pdf, tmpl, {"data", "1 2"}}, 400, "invalid json data"},
          {"data nested too deeply", {pdf, tmpl, {"data", std::string(100000, '[') + std::string(100000, ']')}}, 400,
           "invalid json data"},
          {"a data file that is no JSON", {pdf, tmpl, {"data_file", "nope", "data.json"}}, 400, "invalid json data"},
          {"no template at all", {pdf}, 400, "missing template source (string, file or url) or watermark_url"},
          {"a template address that answers 404",
           {pdf, {"template_url", downloads.url("/t.html")}},
           502,
           "download template url failed"},
          {"a template address that is no web address",
           {pdf, {"template_url", "http:///t.html"}},
           400,
           "download template url failed: not an http or https address"},
          {"a template that does not parse",
           {pdf, {"template", "{{if}}"}},
           400,
           "template parse error: template: userContent:1: missing value for if"},
          {"a template that fails to run",
           {pdf, {"template", "{{.Nope}}"}},
           400,
           "execute error: template: userContent:1: can't evaluate field Nope in type printer.PageData"},
          {"without the printing tools, templates",
           {pdf, tmpl},
           500,
           "playwright failed: playwright driver not found in libs"},
          {"a template file when the text is empty",
           {pdf, {"template", ""}, {"template_file", "x{{.Total}}", "t.html"}},
           500,
           "playwright failed: playwright driver not found in libs"},
          {"the query's template wins", {pdf, {"template", "{{broken"}}, 500, "playwright failed: ", "?template=ok"},
          {"a watermark page off the watermark origin",
           {pdf, {"watermark_url", "https://evil.test/raw-watermark/1"}},
           400,
           "invalid watermark_url: watermark address \"https://evil.test/raw-watermark/1\" does not lie on the "
           "watermark "
           "origin https://kivandor.com"},
          {"without the printing tools, pages",
           {pdf, {"watermark_url", "https://kivandor.com/raw-watermark/1"}},
           500,
           "playwright url render failed: playwright driver not found in libs"},
          {"page mode does not need a PDF label",
           {{"pdf", "hello", "x.pdf"}, {"watermark_url", "https://kivandor.com/raw-watermark/1"}},
           500,
           "playwright url render failed: playwright driver not found in libs"},
      });
  const auto notForm = world_.Send("POST", "/api/pdf/watermark-html", "{}");
  EXPECT_EQ(notForm.status, 400);
  // The HTML route's message for a non-form body differs from the picture route's.
  EXPECT_NE(notForm.body.find("\"file too large\""), std::string::npos) << notForm.body;
  expectNoRequestFolders();
}

// Checks the origin rule directly, then on print jobs, where it applies when a job is made and
// again when it is rendered.
TEST_F(WatermarkRoutesTest, WatermarkPagesMustLieOnTheWatermarkOrigin) {
  struct Case {
    std::string origin;
    std::string url;
    std::string refusal;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"https://kivandor.com", "https://kivandor.com/raw-watermark/1?localPdfUrl=x", ""},
      {"https://kivandor.com/", "https://KIVANDOR.com/raw-watermark/1", ""},
      {"https://kivandor.com", "http://kivandor.com/raw-watermark/1", "does not lie on the watermark origin"},
      {"https://kivandor.com", "https://kivandor.com.evil.test/x", "does not lie on the watermark origin"},
      {"https://kivandor.com", "https://someone@kivandor.com/x", "does not lie on the watermark origin"},
      {"https://kivandor.com", "https://kivandor.com:8443/x", "does not lie on the watermark origin"},
      {"https://kivandor.com", "javascript:alert(1)", "does not lie on the watermark origin"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/raw-watermark/1", ""},
      {"http://localhost:8123", "http://localhost:8123/x", ""},
      {"http://wm.example.com", "http://wm.example.com/x", "must be https (plain http only on a loopback address)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.origin + " " + test.url);
    // The origin setting is read on each check, so a scoped change takes effect at once.
    testsupport::ScopedEnv origin(printer::kWatermarkOriginVariable, test.origin);
    auto checked = printer::checkWatermarkURL(test.url);
    if (test.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message().find(test.refusal), std::string::npos) << checked.error().message();
    }
  }

  // A print request naming a page elsewhere is refused; a job made before
  // the origin moved fails when it is printed or previewed.
  const auto refused = world_.Send(
      "POST", "/api/printer/print",
      api::EncodeJSON(api::Json{{"url", "http://127.0.0.1:9/l.pdf"}, {"watermarkUrl", "https://evil.test/x"}}));
  // The print request is refused with 400 when it is made, before any job exists.
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("invalid watermarkUrl: watermark address"), std::string::npos) << refused.body;

  printertest::WriteLabel(world_.root() / "job.pdf", 1);
  // A job that holds the worker until the origin has moved.
  openGate(false);
  // This job enters printFile and waits, so the next job stays queued behind it.
  const std::string holder = world_.Print({{"path", (world_.root() / "job.pdf").string()}});
  world_.WaitForStatus(holder, "processing");
  std::string id;
  {
    // Inside this block the job's address lies on the origin, so creation passes; leaving it
    // restores the default origin before the job runs.
    testsupport::ScopedEnv origin(printer::kWatermarkOriginVariable, "https://old.kivandor.com");
    id = world_.Print(
        {{"path", (world_.root() / "job.pdf").string()}, {"watermarkUrl", "https://old.kivandor.com/raw-watermark/1"}});
  }
  // Releasing the gate lets the held job finish; the queued job is then rendered under the
  // restored origin.
  openGate(true);
  const api::Json job = world_.WaitForStatus(id, "error");
  // The address checked at render time carries jobId and the encoded local preview address, so the
  // id appears twice.
  EXPECT_EQ(job["error"],
            "failed to render watermark: watermark address \"https://old.kivandor.com/raw-watermark/1?jobId=" + id +
                "&localPdfUrl=http%3A%2F%2Flocalhost%3A1984%2Fapi%2Fprinter%2Fjob%2Fstream%3Fid%3D" + id +
                "%26original%3Dtrue\" does not lie on the watermark origin https://kivandor.com");
  // The preview also renders the watermark, so it fails the same way with 500.
  const auto preview = world_.Get("/api/printer/job/stream?id=" + id);
  EXPECT_EQ(preview.status, 500);
  EXPECT_NE(preview.body.find("failed to prepare preview: failed to render watermark: "), std::string::npos)
      << preview.body;
  // The original needs no watermark, so it is served byte for byte.
  const auto original = world_.Get("/api/printer/job/stream?id=" + id + "&original=true");
  EXPECT_EQ(original.status, 200);
  EXPECT_EQ(original.body, testsupport::ReadFile(world_.root() / "job.pdf"));
}

// Each page gets its number, the total and data: a list gives one item per page, with null past
// its end and extra items dropped; an object is shared by all pages; no data gives null.
TEST(WatermarkPages, EachPageGetsItsRecord) {
  struct Case {
    std::string data;
    int64_t pages;
    std::vector<std::string> want;  // each page's data as JSON
  };
  const std::vector<Case> cases = {
      {R"([{"a":1}])", 2, {R"({"a":1})", "null"}},
      {R"({"a":1})", 3, {R"({"a":1})", R"({"a":1})", R"({"a":1})"}},
      {"", 2, {"null", "null"}},
      {R"(["x","y","z"])", 2, {R"("x")", R"("y")"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.data);
    const api::Json data = test.data.empty() ? api::Json() : *api::ParseJSON(test.data);
    const auto records = printer::pageRecords(test.pages, data);
    ASSERT_EQ(records.size(), test.want.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].PageNum, static_cast<int64_t>(i + 1));
      EXPECT_EQ(records[i].Total, test.pages);
      EXPECT_EQ(api::EncodeJSON(records[i].Data), test.want[i]);
    }
  }

  // The master page runs the template once per page, each in its wrapper.
  auto tmpl = printer::PageTemplate::Parse("userContent", "P{{.PageNum}}/{{.Total}}");
  ASSERT_TRUE(tmpl);
  // Null data gives null records, enough for a template using only PageNum and Total.
  auto html = printer::masterPage(*tmpl, printer::pageRecords(2, nullptr));
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<div class=\"page-wrapper\">P1/2</div>\n<div class=\"page-wrapper\">P2/2</div>"),
            std::string::npos)
      << *html;
  EXPECT_NE(html->find("@page { size: A4; margin: 0; }"), std::string::npos);
}

// Keeps the base name after either separator, turns each byte outside the kept set into an
// underscore (the two UTF-8 bytes of ã give two), falls back to upload when nothing is left, and
// shortens a long stem to 96 characters before .pdf.
TEST(WatermarkPages, OutsideFileNamesBecomeSafeBaseNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"label.pdf", "label.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\nhãn.pdf", "nh__n.pdf"},
      {"a\"b\r\nX-Evil: 1.pdf", "a_b__X-Evil__1.pdf"},
      {"..", "upload"},
      {"dir/", "upload"},
      {"", "upload"},
      {std::string(150, 'x') + ".pdf", std::string(96, 'x') + ".pdf"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(printer::safeFileName(name), want) << name;

  // A downloaded label is named after the last element of its address.
  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"https://shop.test/labels/abc.pdf", "abc.pdf"},
      {"https://shop.test/labels/abc.pdf/", "abc.pdf"},
      {"https://shop.test/labels/abc.pdf?sig=x y", "abc.pdf_sig_x_y"},
      {"https://shop.test/a%20b.pdf", "a_20b.pdf"},
      {"https://shop.test", "shop.test"},
      {"https://shop.test//", "shop.test"},
      {"https://shop.test/x\\y.pdf", "y.pdf"},
      {"https://shop.test/labels/..", "downloaded.pdf"},
  };
  // Takes the last nonempty path element, or the host when there is no path, and downloaded.pdf
  // for a dot-dot; the query stays, made safe, so ?sig=x y becomes _sig_x_y.
  for (const auto& [url, want] : addresses) EXPECT_EQ(printer::addressFileName(url), want) << url;
}

}  // namespace
