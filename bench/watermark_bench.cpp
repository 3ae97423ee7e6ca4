// What the HTML watermark route costs next to the least it could: a 3-page
// 4x6 in label with a template, sent to /api/pdf/watermark-html, against a
// small Node.js script on the same playwright-core rendering the same HTML
// (the route's master page with the same pages) in the system's Chromium,
// followed by `qpdf --overlay` of the same files. Both run side by side in
// each iteration.
//
// Counters: route_ms and hand_ms (mean per iteration), ratio = route / hand.
// Aim: ratio <= 1.25.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/json.h"
#include "platform/process.h"
#include "printer/page_template.h"
#include "printer/printer.h"
#include "printer/tools.h"
#include "printer/watermark_routes.h"
#include "printing/print_setup.h"
#include "support/http_client.h"
#include "support/router_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kTemplate =
    "<div style=\"position:absolute; top:40%; width:100%; text-align:center; font-size:28px\">"
    "Page {{.PageNum}}/{{.Total}} {{with .Data}}{{.shop}}{{else}}-{{end}}</div>";
const char* const kData = R"([{"shop":"Shop A"},{"shop":"Shop B"},{"shop":"Shop C"}])";

// Renders the HTML file to the PDF the way the route's renderer does, with
// nothing around it.
const char* const kHandScript = R"js(
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';
const [htmlPath, output] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
const page = await browser.newPage();
await page.emulateMedia({ media: 'screen' });
await page.setContent(readFileSync(htmlPath, 'utf8'));
await page.evaluate(() => {
  document.documentElement.style.background = 'transparent';
  document.body.style.background = 'transparent';
});
await page.pdf({ path: output, printBackground: true, width: '4.0000in', height: '6.0000in' });
await browser.close();
)js";

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string formBody(const std::string& boundary, const std::string& label) {
  std::string body;
  auto part = [&](const std::string& name, const std::string& content, const std::string& fileName = "") {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!fileName.empty()) body += "; filename=\"" + fileName + "\"\r\nContent-Type: application/pdf";
    body += "\r\n\r\n" + content + "\r\n";
  };
  part("pdf", label, "label.pdf");
  part("template", kTemplate);
  part("data", kData);
  body += "--" + boundary + "--\r\n";
  return body;
}

// The master page the route renders for the label's three pages.
std::string masterHTML() {
  auto userContent = printer::PageTemplate::Parse("userContent", kTemplate);
  auto data = api::ParseJSON(kData);
  return *printer::masterPage(*userContent, printer::pageRecords(3, *data));
}

void BM_WatermarkRouteAgainstPlaywrightAndQpdf(benchmark::State& state) {
  testsupport::TempDir dir;
  if (auto installed = benchprint::InstallTools(dir.path()); !installed) {
    state.SkipWithError(installed.error().message().c_str());
    return;
  }
  const fs::path handScript = fs::path(printer::GetPlaywrightDriverDir()) / "bench_by_hand.mjs";
  std::ofstream(handScript) << kHandScript;
  const fs::path labelPath = dir.path() / "label.pdf";
  if (!benchprint::WriteLabel(labelPath)) {
    state.SkipWithError("gs could not write the label");
    return;
  }
  std::string label;
  {
    std::ifstream in(labelPath, std::ios::binary);
    label.assign(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path htmlPath = dir.path() / "watermark.html";
  std::ofstream(htmlPath) << masterHTML();
  printer::Init();
  testsupport::RouterServer server;
  const std::string boundary = "kivandor-bench-boundary";
  const std::string body = formBody(boundary, label);

  double routeMillis = 0;
  double handMillis = 0;
  for (auto _ : state) {
    const auto routeStart = Clock::now();
    const auto reply = testsupport::Request(server.port(), "POST", "/api/pdf/watermark-html",
                                            {"Content-Type: multipart/form-data; boundary=" + boundary}, body, 120s);
    routeMillis += millisSince(routeStart);
    if (reply.status != 200) {
      state.SkipWithError(("the route answered " + std::to_string(reply.status) + ": " + reply.body).c_str());
      return;
    }

    const fs::path rendered = dir.path() / "hand_wm.pdf";
    const fs::path merged = dir.path() / "hand_merged.pdf";
    const auto handStart = Clock::now();
    platform::ProcessOptions options;
    options.workDir = handScript.parent_path().string();
    auto render = platform::Run({"node", handScript.string(), htmlPath.string(), rendered.string()}, 120s, options);
    auto overlay =
        platform::Run({"qpdf", "--overlay", rendered.string(), "--", labelPath.string(), merged.string()}, 60s);
    handMillis += millisSince(handStart);
    if (!render || !render->status.ok() || !overlay || !overlay->status.ok()) {
      state.SkipWithError(("rendering by hand failed: " + (render ? render->err : render.error().message())).c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["route_ms"] = routeMillis / n;
  state.counters["hand_ms"] = handMillis / n;
  state.counters["ratio"] = routeMillis / handMillis;
  printer::Stop();
}

BENCHMARK(BM_WatermarkRouteAgainstPlaywrightAndQpdf)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
