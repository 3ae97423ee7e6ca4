// The check and installation of the printing tools behind
// /api/printer/lib-check, with its joinable progress stream.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "api/api.h"
#include "api/json.h"
#include "app/app.h"
#include "archive/unpack.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "printer/module_log.h"
#include "printer/seams.h"
#include "printer/tools.h"
#include "tools/archive_download.h"
#include "tools/progress_stream.h"

namespace printer {

namespace fs = std::filesystem;
using tools::ProgressHub;
using tools::ProgressLine;

namespace {

constexpr const char* kUserAgent = "Kivandor/1.0";
// The free-space floor in MiB handed to tools::EnsureFreeSpace before any installation starts.
constexpr int64_t kDefaultMinFreeMiB = 300;
constexpr uint64_t kMiB = 1024 * 1024;
// The tools unpack to a few hundred megabytes at most; an archive that
// claims more is not ours.
constexpr uint64_t kMaxUnpackedBytes = 2048 * kMiB;

// Shared by every request: it decides which request owns the running installation and lets later
// requests relay the owner's lines.
ProgressHub toolsHub;

// Every line the installer writes itself is task 1 of 1.
ProgressLine& ofTask(ProgressLine& line, int index = 1, int total = 1) {
  return line.Int("taskIndex", index).Int("taskTotal", total);
}

// Builds one complete progress line, always as task 1 of 1; for example statusLine("downloading",
// 0, "starting download") opens a download.
std::string statusLine(const char* status, int progress, const char* message) {
  ProgressLine line(status);
  line.Int("progress", progress).Str("message", message);
  return ofTask(line).Text();
}

// Only an exact match of the "version" string with kLibsVersion counts. A missing or unreadable
// file, invalid JSON, a non-object or a non-string version all mean not installed, so a folder
// from any other version is installed again.
bool installed(const fs::path& libs) {
  const auto text = platform::ReadSmallFile((libs / "versions.json").string());
  if (!text) return false;
  auto parsed = api::ParseJSON(*text);
  if (!parsed || !parsed->is_object()) return false;
  auto version = parsed->find("version");
  return version != parsed->end() && version->is_string() && version->get<std::string>() == kLibsVersion;
}

void writeVersions(const fs::path& libs) {
  // The doubled braces are fmt escapes; the result is a one-key JSON object that installed() reads
  // back.
  const std::string text = fmt::format(R"({{"version":"{}"}})", kLibsVersion);
  std::FILE* file = std::fopen((libs / "versions.json").c_str(), "wb");
  if (file == nullptr) return;  // the next check installs again
  // The write's result is not checked: a cut-short file no longer parses, so installed() reports
  // false and the next check installs again.
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  std::error_code ec;
  // The mode is set to 0644 after creation whatever the umask; a failure to set it is ignored.
  fs::permissions(libs / "versions.json", fs::perms(0644), ec);
}

// The progress of one download or unpacking: a line each time the whole
// percentage rises, and one for every chunk while it stands at 100; none
// without a known total.
class WriteCounter {
 public:
  WriteCounter(tools::ProgressReporter& out, uint64_t total, const char* status, int taskIndex, int taskTotal)
      : out_(out), total_(total), status_(status), taskIndex_(taskIndex), taskTotal_(taskTotal) {}

  void Processed(uint64_t processed) {
    // An unknown total of 0 reports nothing, which also keeps the division below from dividing by
    // zero.
    if (total_ == 0) return;
    // The ratio is taken in long double before it is scaled; for example 52428800 of 104857600
    // bytes gives 50.
    const int percent = static_cast<int>(static_cast<long double>(processed) / total_ * 100);
    // A line goes out only when the whole percentage passes the last one sent, while at 100 every
    // call sends one. last_ starts at 0, so 0% is never reported.
    if (percent <= last_ && percent != 100) return;
    last_ = percent;
    ProgressLine line(status_);
    line.Int("progress", percent);
    out_.Progress(percent, ofTask(line, taskIndex_, taskTotal_).Text());
  }

 private:
  tools::ProgressReporter& out_;
  uint64_t total_;
  const char* status_;
  int taskIndex_;
  int taskTotal_;
  int last_ = 0;
};

// ".tgz" for ".tgz" and ".tar.gz" addresses, ".zip", else ".7z".
std::string archiveExtension(const std::string& url) {
  if (url.ends_with(".tgz") || url.ends_with(".tar.gz")) return ".tgz";
  if (url.ends_with(".zip")) return ".zip";
  return ".7z";
}

base::Status extractArchive(const fs::path& archiveFile, const fs::path& target, tools::ProgressReporter& out,
                            int taskIndex, int taskTotal) {
  moduleLog().Info().Str("path", archiveFile.string()).Msg("[printer] extracting archive");
  const std::string name = archiveFile.filename().string();
  archive::TreeUnpack job;
  job.archivePath = archiveFile.string();
  job.folder = target.string();
  job.maxBytes = kMaxUnpackedBytes;
  // An entry that would land outside the tools folder, or a link, is left
  // out; the rest of the tools still install.
  job.skipUnplaceable = true;
  // kind stays empty for tar.gz, so those failures are returned as they are; 7z and zip failures
  // are logged and wrapped with their format name.
  std::string kind;
  if (name.ends_with(".tgz") || name.ends_with(".tar.gz")) {
    job.format = "tar.gz";
    job.countCompressed = true;
  } else if (name.ends_with(".7z")) {
    job.format = kind = "7z";
  } else if (name.ends_with(".zip")) {
    job.format = kind = "zip";
  } else {
    return base::Failf("unsupported archive format: {}", name);
  }
  // The counter is made on the first callback, because the total is known only then.
  std::optional<WriteCounter> counter;
  job.onBytes = [&](uint64_t done, uint64_t total) {
    if (!counter) counter.emplace(out, total, "extracting", taskIndex, taskTotal);
    counter->Processed(done);
  };
  auto unpacked = archive::UnpackTree(job);
  if (unpacked || kind.empty()) return unpacked;
  moduleLog().Error().Err(unpacked.error()).Str("path", archiveFile.string()).Msgf("[printer] {} extraction failed", kind);
  return base::FailWrap(kind + " extraction failed", unpacked.error());
}

// One installation, written to its requester and offered to every joiner.
class Installation {
 public:
  // out_ is held by reference, so the reporter must outlive Run.
  Installation(tools::ProgressReporter& out, fs::path libs) : out_(out), libs_(std::move(libs)) {}

  // Each failure below sends one ERROR line to all listeners and returns; only a run that gets
  // through extraction writes versions.json.
  void Run() {
    std::error_code ec;
    fs::create_directories(libs_, ec);
    if (ec) return fail("failed to create dir: " + ec.message());
    // The version file goes before anything else is touched, so a run that stops midway leaves the
    // folder reported as not installed.
    fs::remove(libs_ / "versions.json", ec);
    const std::string url = toolsArchiveURL();
    if (url.empty()) {
      return fail(
          fmt::format("Download URL not configured for OS: {}. Please update libs_manager", platform::kPlatformName));
    }
    const std::string sha256 = toolsArchiveSHA256();
    // An empty digest, including one set empty through the environment variable, stops the run
    // before any download.
    if (sha256.empty()) return fail("download failed: no SHA-256 checksum is configured for the printing tools");
    moduleLog().Info().Str("url", url).Msg("[printer] downloading libs");
    // This start line goes to the owner only; joiners get their own "joining existing download"
    // line from checkLibsHandler.
    out_.ToOwner(statusLine("downloading", 0, "starting download"));

    // The archive is downloaded into the tools folder itself; for example an address ending
    // ".tar.gz" gives libs_temp.tgz.
    const fs::path archiveFile = libs_ / ("libs_temp" + archiveExtension(url));
    // download and checkDigest send their own failure lines, so a false here just ends the run.
    if (!download(url, archiveFile)) return;
    if (!checkDigest(archiveFile, sha256)) return;

    // A request that joins during unpacking starts its relay at 100.
    toolsHub.SetPercent(100);
    out_.ToAll(statusLine("extracting", 100, "extracting libs"));
    const base::Status extracted = extractArchive(archiveFile, libs_, out_, 1, 1);
    // The archive is removed whether extraction succeeded or not.
    fs::remove(archiveFile, ec);
    if (!extracted) return fail("extraction/installation failed: " + extracted.error().message());

    writeVersions(libs_);
    ProgressLine done("success");
    done.Str("message", "libs installed");
    out_.ToAll(ofTask(done).Text());
  }

 private:
  void fail(const std::string& message) {
    // A bare line carries no status; the error is known by its code field, with data set to null.
    ProgressLine line = ProgressLine::Bare();
    line.Str("code", "ERROR").Str("message", message).Null("data");
    out_.ToAll(ofTask(line).Text());
  }

  bool download(const std::string& url, const fs::path& archiveFile) {
    std::optional<WriteCounter> counter;
    tools::ArchiveDownload job;
    job.url = url;
    job.userAgent = kUserAgent;
    job.file = archiveFile;
    job.timeout = timings().toolsDownloadTimeout;
    // Progress rests on the length the download reports; without a known length WriteCounter stays
    // silent.
    job.onProgress = [&](uint64_t received, uint64_t length) {
      if (!counter) counter.emplace(out_, length, "downloading", 1, 1);
      counter->Processed(received);
    };
    auto done = tools::DownloadArchive(job);
    if (done) return true;
    using Stage = tools::DownloadFailure::Stage;
    const tools::DownloadFailure& failure = done.error();
    // Each failure stage gets its own message prefix; Body and Close share one, as both concern
    // writing the archive file.
    switch (failure.stage) {
      case Stage::Request:
        fail("download failed: " + failure.text);
        break;
      case Stage::Status:
        fail("download status: " + failure.text);
        break;
      case Stage::CreateFile:
        fail("create temp file failed: " + failure.text);
        break;
      case Stage::Body:
      case Stage::Close:
        fail("download write failed: " + failure.text);
        break;
    }
    return false;
  }

  bool checkDigest(const fs::path& archiveFile, const std::string& expected) {
    auto verified = tools::VerifyArchiveDigest(archiveFile, expected);
    // The error text of the check is sent as it is.
    if (!verified) fail(verified.error().message());
    return verified.has_value();
  }

  tools::ProgressReporter& out_;
  fs::path libs_;
};

// The tools count as in place when "versions.json" names this build's
// version and Ghostscript is there; answers and gives true when it ended the
// reply (up to date, or Ghostscript does not run).
bool answerInstalled(net::ResponseWriter& w, net::Request& r, const fs::path& libs) {
  // A forced check or a version mismatch goes on to installation; so does a missing Ghostscript
  // program even when versions.json matches.
  if (r.query("force") == "true" || !installed(libs)) return false;
  const std::optional<std::string> gs = FindGhostscript();
  if (!gs) return false;
  // Ghostscript is there but does not run: the answer is a 503 with a translated message instead
  // of a new installation.
  if (auto runs = testGhostscript(*gs); !runs) {
    moduleLog().Error().Err(runs.error()).Str("path", *gs).Msg("[printer] Ghostscript execution test failed");
    std::string language = r.query("lang");
    // Without a lang query parameter the default language is used.
    if (language.empty()) language = i18n::GetDefaultLanguage();
    const i18n::Translation text = i18n::T(language, "PRINTER_GS_MISSING_RUNTIME");
    ProgressLine line = ProgressLine::Bare();
    line.Str("code", "PRINTER_GS_MISSING_RUNTIME").Null("data").Str("message", text.Message + " " + text.Suggestion);
    w.WriteHeader(503);
    w.Write(line.Text());
    return true;
  }
  ProgressLine line("ok");
  line.Str("message", "libs are up to date").Str("path", *gs);
  w.Write(ofTask(line).Text());
  w.Flush();
  return true;
}

}  // namespace

void checkLibsHandler(net::ResponseWriter& w, net::Request& r) {
  // The streaming headers are set first, so every answer below, errors included, goes out under
  // them.
  tools::SetProgressStreamHeaders(w, true);
  auto libsPath = getLibsPath();
  if (!libsPath) {
    api::Error(w, 500, base::Wrap("failed to get libs path", libsPath.error()));
    return;
  }
  const fs::path libs = *libsPath;
  if (answerInstalled(w, r, libs)) return;

  // When this gives false the handler writes nothing more.
  if (!tools::EnsureFreeSpace(w, r, libs.string(), kDefaultMinFreeMiB)) return;

  // Only the first request becomes the owner; each later one relays the owner's lines, starting
  // from the hub's current percentage.
  ProgressHub::Entry entry = toolsHub.BeginOrJoin();
  if (!entry.owner()) {
    tools::RelayJoined(w, r, toolsHub, entry.joined,
                          statusLine("downloading", entry.percent, "joining existing download"));
    return;
  }
  // end finishes the hub's job when the handler returns, whichever way Run ended.
  tools::ProgressJobEnd end(toolsHub);
  tools::ProgressReporter out(w, toolsHub);
  Installation(out, libs).Run();
}

}  // namespace printer
