/*
 * Locates the printing tools under the user's cache folder and reads their download settings. Each
 * setting is an environment variable when it is set (trimmed of spaces), else a built-in default.
 * Every lookup of Ghostscript or the browser driver works out the tools folder again from
 * platform::CacheDir, so nothing is kept between calls.
 */
#include "printer/tools.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "base/strings.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "printer/seams.h"

namespace printer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDownloadServer = "https://download.kivandor.com";

// Only a missing variable falls back: a variable set to nothing, or to spaces alone, gives ""
// after trimming.
std::string setting(const char* variable, std::string fallback) {
  const auto value = base::LookupEnv(variable);
  if (!value) return fallback;
  return std::string(base::TrimSpace(*value));
}

// Plain stat follows links, so a link whose target is gone counts as absent, as does any path stat
// cannot reach.
bool pathExists(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string toolsArchiveURL() {
  return setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_URL",
                 fmt::format("{}/static/libs-playwright-ghostscript-{}-{}.tgz", kDownloadServer,
                             platform::kPlatformName, platform::Arch()));
}

// The maker publishes the digest with each archive; a build that is not
// told it installs nothing rather than something unchecked.
std::string toolsArchiveSHA256() { return setting("KIVANDOR_PRINT_TOOLS_ARCHIVE_SHA256", ""); }

base::Result<std::string> getLibsPath() {
  const std::string cache = platform::CacheDir();
  if (cache.empty()) return base::Fail("could not determine the user cache folder");
  return (fs::path(cache) / "playwrightGhostscriptLibs").string();
}

std::optional<std::string> FindGhostscript() {
  auto libs = getLibsPath();
  if (!libs) return std::nullopt;
  // The bin layout is tried first, so when both exist the program under bin is returned.
  for (const fs::path& candidate :
       {fs::path(*libs) / "ghostscript" / "bin" / "gs", fs::path(*libs) / "ghostscript" / "gs"}) {
    if (pathExists(candidate)) return candidate.string();
  }
  return std::nullopt;
}

base::Status testGhostscript(const std::string& path) {
  auto run = platform::Run({path, "--version"}, timings().ghostscriptTestTimeout);
  // The program could not be started or waited for, so there is no output to show, but the text
  // keeps the same shape as the failure below.
  if (!run) return base::Failf("{} (Output: )", run.error().message());
  if (run->status.ok()) return base::Ok();
  // The two output streams are joined and trimmed: a program that printed only to stderr still has
  // its text shown.
  return base::Failf("{} (Output: {})", run->status.describe(), base::TrimSpace(run->out + run->err));
}

std::string GetPlaywrightDriverDir() {
  auto libs = getLibsPath();
  if (!libs) return "";
  const fs::path driver = fs::path(*libs) / "playwright";
  std::error_code ec;
  return fs::is_directory(driver, ec) ? driver.string() : "";
}

}  // namespace printer
