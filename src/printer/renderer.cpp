#include "printer/renderer.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <ranges>
#include <string>
#include <vector>

#include "api/json.h"
#include "auth/auth.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/process.h"
#include "printer/module_log.h"
#include "printer/origins.h"
#include "printer/seams.h"
#include "printer/tools.h"
#include "printer/upload_form.h"

namespace printer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRendererScript = "render.mjs";
// What is shown of the driver's own error output.
constexpr size_t kMaxDriverError = 4096;

// The driver's one reply line: the last line of its output that is JSON.
api::Json replyOf(const std::string& out) {
  for (const std::string& line : base::Split(out, "\n") | std::views::reverse) {
    if (base::TrimSpace(line).empty()) continue;
    auto parsed = api::ParseJSON(line);
    if (parsed && parsed->is_object()) return *parsed;
  }
  return nullptr;
}

// What the page reached for on this machine or the local network, refused:
// it explains a watermark that lacks a picture.
void logRefusals(const api::Json& reply) {
  const auto refused = reply.find("refused");
  if (refused == reply.end() || !refused->is_array() || refused->empty()) return;
  std::vector<std::string> addresses;
  for (const api::Json& entry : *refused) {
    if (entry.is_string()) addresses.push_back(entry.get<std::string>());
  }
  moduleLog()
      .Warn()
      .Str("refused", base::Join(addresses, "; "))
      .Msg("Watermark page reached for local addresses, refused");
}

// Runs one render job; gives the driver's reply ({"ok":true, ...}).
base::Result<api::Json> runPlaywrightRender(const std::string& output, const PageSizeText& size, api::Json job) {
  const std::string driver = GetPlaywrightDriverDir();
  const fs::path script = fs::path(driver) / kRendererScript;
  std::error_code ec;
  if (driver.empty() || !fs::is_regular_file(script, ec)) return base::Fail("playwright driver not found in libs");
  const Timings limits = timings();
  job["output"] = output;
  job["width"] = size.width;
  job["height"] = size.height;
  job["browserPath"] = platform::LookPath("chromium");
  job["allowedOrigin"] = WatermarkOrigin();
  job["containerTimeoutMs"] = limits.containerWait.count();
  job["settleMs"] = limits.containerSettle.count();
  job["timeoutMs"] = std::max<int64_t>(1000, (limits.renderTimeout - limits.renderDriverMargin).count());
  const std::string node = platform::LookPath("node");
  if (node.empty()) return base::Fail("start playwright driver: node is not installed");
  // The driver and the browser leave scratch folders in the temporary
  // folder, one for every launch that fails too: each render has a folder
  // of its own for them, removed with the render. Its name is short: the
  // browser puts a socket below it, and socket paths are short.
  auto scratch = RequestFolder::Make("kv-render-");
  if (!scratch) return base::FailWrap("start playwright driver", scratch.error());
  platform::ProcessOptions options;
  options.workDir = driver;
  options.env = {{"TMPDIR", (*scratch)->Path()}};
  auto run = platform::Run({node, script.string()}, limits.renderTimeout, options, api::EncodeJSON(job));
  if (!run) return base::FailWrap("start playwright driver", run.error());
  if (run->timedOut) {
    return base::Failf("playwright render timed out after {}s",
                       std::chrono::duration_cast<std::chrono::seconds>(limits.renderTimeout).count());
  }
  const api::Json reply = replyOf(run->out);
  if (reply.is_object() && reply.value("ok", false)) {
    logRefusals(reply);
    return reply;
  }
  if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
    return base::Fail(reply["error"].get<std::string>());
  }
  const std::string_view err = base::TrimSpace(run->err);
  return base::Failf("playwright driver failed ({}): {}", run->status.describe(), err.substr(0, kMaxDriverError));
}

std::string withCacheBreaker(const std::string& url) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
  return fmt::format("{}{}_t={}", url, url.find('?') == std::string::npos ? "?" : "&", nanos);
}

// The host of an origin ("https://app.example.com:8443" gives
// "app.example.com").
std::string hostOf(const std::string& origin) {
  std::string_view host = origin;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of(":/"));
  return std::string(host);
}

}  // namespace

base::Status renderUrlToPdf(const std::string& url, bool withToken, const std::string& output, const PageSizeText& size,
                            const LocalFile& localFile) {
  if (auto checked = checkWatermarkURL(url); !checked) return checked;
  api::Json job = api::Json::object();
  job["mode"] = "url";
  if (withToken) {
    auto token = auth::GetDeviceAccessToken();
    if (!token) return base::FailWrap("authentication failed for watermark", token.error());
    job["token"] = *token;
    job["tokenOrigin"] = WatermarkOrigin();
  }
  job["url"] = withCacheBreaker(url);
  const std::string webApp = hostOf(webAppOrigin());
  job["isolate"] = !webApp.empty() && url.find(webApp) != std::string::npos;
  if (!localFile.url.empty()) job["localFile"] = {{"url", localFile.url}, {"path", localFile.path}};
  auto reply = runPlaywrightRender(output, size, std::move(job));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->value("container", false)) {
    moduleLog().Warn().Str("url", url).Msg("Watermark container not found within timeout, rendering full page");
  }
  return base::Ok();
}

base::Status renderHtmlToPdf(const std::string& html, const std::string& output, const PageSizeText& size) {
  api::Json job = api::Json::object();
  job["mode"] = "html";
  job["html"] = html;
  auto reply = runPlaywrightRender(output, size, std::move(job));
  if (!reply) return std::unexpected(reply.error());
  return base::Ok();
}

}  // namespace printer
