#include "tools/lib_check.h"

#include <algorithm>
#include <atomic>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "api/api.h"
#include "api/json.h"
#include "app/app.h"
#include "app/log.h"
#include "archive/unpack.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/file_replace.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tools/archive_download.h"
#include "tools/progress_stream.h"
#include "tools/tool_paths.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr const char* kDownloadServer = "https://download.kivandor.com";
constexpr const char* kGo2rtcReleaseDownloads = "https://github.com/AlexxIT/go2rtc/releases/download";
constexpr int64_t kDefaultMinFreeMiB = 500;

// The builds of the streaming server's release that this build installs:
// the project publishes each Linux build as the bare program,
// "go2rtc_linux_<arch>".
struct Go2rtcBuild {
  std::string_view arch;
  std::string_view sha256;
};
constexpr Go2rtcBuild kGo2rtcBuilds[] = {
    {"amd64", "32d616af226bd731678ffde328b94cfb94e30339bfefc469cfb76323144615a6"},
    {"arm64", "359fabade8a7a51e81a55fe6df6b0ef81764a5e1d63179577534eaaa71904b50"},
};

const char* const kFFmpegSet[] = {"ffmpeg", "ffprobe", "ffplay", "ffmpeg_legacy"};
// The legacy build is only a fallback for old processors; a system that
// provides the other three needs no download.
const char* const kFFmpegSystemSet[] = {"ffmpeg", "ffprobe", "ffplay"};
constexpr const char* kGo2rtc = "go2rtc";

ProgressHub libsHub;
std::atomic<int64_t> stallMillis{60'000};

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

// How a download is configured: its built-in address and digest, and the
// variables that replace them.
struct DownloadSource {
  std::string name;
  std::string bareTool;
  const char* urlVariable;
  const char* digestVariable;
  std::string builtInUrl;     // empty: none for this machine
  std::string builtInDigest;  // the digest of the built-in address's file
  std::string unavailable;    // the refusal when there is no address at all
  DownloadSubject subject;
};

std::string trimmedEnv(const char* name) { return std::string(base::TrimSpace(base::Getenv(name))); }

// A set variable wins over the built-in address or digest. The built-in
// digest belongs to the built-in address only: another address needs its
// own digest, or the task is refused.
DownloadTask configuredTask(DownloadSource source) {
  const std::string urlOverride = trimmedEnv(source.urlVariable);
  const std::string digestOverride = trimmedEnv(source.digestVariable);
  DownloadTask task;
  task.url = urlOverride.empty() ? source.builtInUrl : urlOverride;
  task.ext = extensionOf(task.url);
  task.name = std::move(source.name);
  task.sha256 = !digestOverride.empty() ? digestOverride : urlOverride.empty() ? source.builtInDigest : "";
  task.bareTool = std::move(source.bareTool);
  task.subject = std::move(source.subject);
  if (task.url.empty()) {
    task.refusal = std::move(source.unavailable);
  } else if (task.sha256.empty()) {
    task.refusal = "no SHA-256 checksum is configured for " + task.name;
    if (!urlOverride.empty()) {
      task.refusal += fmt::format(": {} is set without {}", source.urlVariable, source.digestVariable);
    }
  }
  return task;
}

// "versions.json": {"ffmpeg":"7.1.0","go2rtc":"v1.9.14"}.
struct LibVersions {
  std::string ffmpeg;
  std::string go2rtc;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("ffmpeg", &LibVersions::ffmpeg), api::field("go2rtc", &LibVersions::go2rtc)};
  }
};

LibVersions readVersions(const fs::path& libs) {
  LibVersions versions;
  const auto text = platform::ReadSmallFile((libs / "versions.json").string());
  if (!text) return versions;
  LibVersions read;
  if (api::DecodeLenient(*text, read)) versions = read;
  return versions;
}

// Written aside and renamed: a check never reads half a file. A failure
// only makes the next check install again.
void writeVersions(const fs::path& libs, const LibVersions& versions) {
  (void)base::ReplaceFileContent((libs / "versions.json").string(), api::EncodeJSON(versions), 0644);
}

// Only a file that is not there counts as missing; one we cannot look at is
// taken as present.
bool missing(const fs::path& file) {
  struct stat info;
  return ::stat(file.c_str(), &info) != 0 && errno == ENOENT;
}

// A tool that the system provides outside the tools folder (the
// distribution's package on PATH, or one installed beside the program).
bool providedElsewhere(const std::string& name, const fs::path& libs) {
  const std::string found = app::FindTool(name);
  if (found.empty()) return false;
  std::error_code ec;
  return !fs::equivalent(fs::path(found).parent_path(), libs, ec);
}

// Whether a set of tools needs installing: forced, or the tools folder holds
// an outdated or partial set, unless the tools folder holds none of them and
// the system provides them all.
template <size_t N, size_t M>
bool needsInstall(bool force, const std::string& recorded, const char* expected, const fs::path& libs,
                  const char* const (&set)[N], const char* const (&systemSet)[M]) {
  if (force) return true;
  bool anyMissing = false, anyPresent = false;
  for (const char* name : set) {
    (missing(libs / name) ? anyMissing : anyPresent) = true;
  }
  if (recorded == expected && !anyMissing) return false;
  if (anyPresent) return true;
  for (const char* name : systemSet) {
    if (!providedElsewhere(name, libs)) return true;
  }
  return false;
}

// A server in the tools folder while none of ours was ever recorded there
// is one the owner placed by hand (what a failed download tells him to do,
// and the only way where its release has no build for the machine): it is
// taken as it is, as one on PATH is.
bool placedByOwner(const std::string& recorded, const fs::path& file) { return recorded.empty() && !missing(file); }

// Why a tool the check counts as in place cannot be run from where the
// service takes it (the tools folder first): a program without its execute
// bit, or on a volume that forbids running programs, would pass the check
// and then never start. Empty when every one can.
std::string toolThatCannotRun(bool ffmpegInPlace, bool go2rtcInPlace) {
  std::vector<const char*> counted;
  if (ffmpegInPlace) counted.insert(counted.end(), std::begin(kFFmpegSet), std::end(kFFmpegSet));
  if (go2rtcInPlace) counted.push_back(kGo2rtc);
  for (const char* name : counted) {
    const std::string found = app::FindTool(name);
    if (found.empty() || !platform::LookPath(found).empty()) continue;
    return fmt::format("{} in {} cannot be run: make it executable (chmod +x {})", name,
                       fs::path(found).parent_path().string(), found);
  }
  return "";
}

// Turns bytes seen into whole percentages and reports each new one (and
// every 100).
class ByteCounter {
 public:
  ByteCounter(uint64_t total, std::function<void(int)> report) : total_(total), report_(std::move(report)) {}
  void Seen(uint64_t processed) {
    if (total_ == 0) return;
    const int percent = static_cast<int>(static_cast<long double>(processed) / total_ * 100);
    if (percent > last_ || percent == 100) {
      last_ = percent;
      report_(percent);
    }
  }

 private:
  uint64_t total_;
  std::function<void(int)> report_;
  int last_ = 0;
};

// Runs one task's steps, writing its lines; false when it failed (its
// terminal line is written).
class TaskRun {
 public:
  TaskRun(ProgressReporter& out, const fs::path& libs, const DownloadTask& task, int index, int total)
      : out_(out), libs_(libs), task_(task), index_(index), total_(total) {}

  bool Run() {
    log().Info().Str("url", task_.url).Int("task", index_).Int("total", total_).Msg("[recorder] downloading lib");
    out_.ToOwner(withTask(ProgressLine("downloading").Str("message", "starting download " + task_.name)));
    const fs::path archivePath = libs_ / (task_.name + task_.ext);
    if (!task_.refusal.empty()) return fail("download failed: " + task_.refusal);
    if (!download(archivePath)) return false;
    if (!checkDigest(archivePath)) return false;
    out_.ToOwner(withTask(ProgressLine("extracting").Str("message", "extracting " + task_.name)));
    const base::Status unpacked = unpack(archivePath);
    std::error_code ec;
    fs::remove(archivePath, ec);
    if (!unpacked) return fail("extraction failed: " + unpacked.error().message());
    return true;
  }

 private:
  std::string withTask(ProgressLine line) const {
    return line.Int("taskIndex", index_).Int("taskTotal", total_).Text();
  }

  bool fail(const std::string& message) {
    out_.ToAll(withTask(ProgressLine("error").Str("message", message)));
    return false;
  }

  void progress(const char* status, int percent) {
    out_.Progress(percent, withTask(ProgressLine(status).Int("progress", percent)));
  }

  bool download(const fs::path& archivePath) {
    std::optional<ByteCounter> counter;
    ArchiveDownload job;
    job.url = task_.url;
    job.userAgent = kUserAgent;
    job.file = archivePath;
    job.stallLimit = std::chrono::milliseconds(stallMillis.load());
    job.onProgress = [&](uint64_t received, uint64_t length) {
      if (!counter) counter.emplace(length, [this](int percent) { progress("downloading", percent); });
      counter->Seen(received);
    };
    auto done = DownloadArchive(job);
    if (done) return true;
    using Stage = DownloadFailure::Stage;
    const DownloadFailure& failure = done.error();
    const std::string explained = ExplainDownloadFailure(failure, task_.subject);
    switch (failure.stage) {
      case Stage::Request: return fail("download failed: " + explained);
      case Stage::Status: return fail("download failed with status: " + explained);
      case Stage::CreateFile: return fail("failed to create temp file: " + explained);
      case Stage::Body:
      case Stage::Close: return fail("download write failed: " + explained);
    }
    return false;
  }

  bool checkDigest(const fs::path& archivePath) {
    if (auto verified = VerifyArchiveDigest(archivePath, task_.sha256); !verified) {
      return fail(verified.error().message());
    }
    return true;
  }

  base::Status unpack(const fs::path& archivePath) {
    archive::FlatUnpack job;
    job.archivePath = archivePath.string();
    job.folder = libs_.string();
    for (const char* name : kFFmpegSet) job.wanted.insert(name);
    job.wanted.insert(kGo2rtc);
    job.kind = task_.ext == ".7z" ? "7z" : "zip";
    job.bareTool = task_.bareTool;
    std::optional<ByteCounter> counter;
    job.onBytes = [&](uint64_t written, uint64_t total) {
      if (!counter) counter.emplace(total, [this](int percent) { progress("extracting", percent); });
      counter->Seen(written);
    };
    return archive::UnpackFlat(job);
  }

  ProgressReporter& out_;
  const fs::path& libs_;
  const DownloadTask& task_;
  int index_;
  int total_;
};

struct InstallPlan {
  bool ffmpeg = false;
  bool go2rtc = false;
  LibVersions versions;
  bool empty() const { return !ffmpeg && !go2rtc; }
};

InstallPlan planInstall(const fs::path& libs, bool force) {
  InstallPlan plan;
  plan.versions = readVersions(libs);
  plan.ffmpeg = needsInstall(force, plan.versions.ffmpeg, kFFmpegVersion, libs, kFFmpegSet, kFFmpegSystemSet);
  const char* const go2rtcSet[] = {kGo2rtc};
  plan.go2rtc = needsInstall(force, plan.versions.go2rtc, kGo2rtcVersion, libs, go2rtcSet, go2rtcSet) &&
                (force || !placedByOwner(plan.versions.go2rtc, libs / kGo2rtc));
  return plan;
}

// The owner's run; the job's end step is taken care of by the caller.
void install(ProgressReporter& out, const fs::path& libs, InstallPlan plan) {
  if (plan.go2rtc) setStreamingServerUpdating(true);
  std::error_code ec;
  fs::create_directories(libs, ec);
  if (ec) {
    out.ToAll(ProgressLine("error").Str("message", "failed to create dir: " + ec.message()));
    return;
  }
  std::vector<DownloadTask> tasks;
  if (plan.ffmpeg) tasks.push_back(ffmpegDownloadTask(platform::Arch()));
  if (plan.go2rtc) tasks.push_back(go2rtcDownloadTask(platform::Arch(), libs.string()));
  const int total = static_cast<int>(tasks.size());
  for (int i = 0; i < total; ++i) {
    if (!TaskRun(out, libs, tasks[i], i + 1, total).Run()) return;
  }
  if (plan.ffmpeg) plan.versions.ffmpeg = kFFmpegVersion;
  if (plan.go2rtc) plan.versions.go2rtc = kGo2rtcVersion;
  writeVersions(libs, plan.versions);
  out.ToAll(ProgressLine("success").Str("message", "updated libs installed"));
  log().Info().Msg("[recorder] updated libs installed successfully");
  runLibsReadyHook();
}

}  // namespace

std::string extensionOf(const std::string& url) {
  const size_t slash = url.find_last_of("/\\");
  const size_t dot = url.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return url.substr(dot);
}

DownloadTask ffmpegDownloadTask(std::string_view arch) {
  DownloadSource source;
  source.name = "ffmpeg_temp";
  source.urlVariable = "KIVANDOR_FFMPEG_ARCHIVE_URL";
  source.digestVariable = "KIVANDOR_FFMPEG_ARCHIVE_SHA256";
  source.builtInUrl =
      fmt::format("{}/static/ffmpeg-bundle-{}-{}.zip", kDownloadServer, platform::kPlatformName, arch);
  source.subject = {fmt::format("the FFmpeg tools {}", kFFmpegVersion),
                    "install FFmpeg from the system's packages (ffmpeg)"};
  return configuredTask(std::move(source));
}

DownloadTask go2rtcDownloadTask(std::string_view arch, const std::string& libsFolder) {
  DownloadSource source;
  source.name = "go2rtc_temp";
  source.bareTool = kGo2rtc;
  source.urlVariable = "KIVANDOR_GO2RTC_ARCHIVE_URL";
  source.digestVariable = "KIVANDOR_GO2RTC_ARCHIVE_SHA256";
  source.subject = {fmt::format("the streaming server go2rtc {}", kGo2rtcVersion),
                    fmt::format("place the program go2rtc in {} by hand", libsFolder)};
  const auto build = std::ranges::find(kGo2rtcBuilds, arch, &Go2rtcBuild::arch);
  if (build != std::end(kGo2rtcBuilds)) {
    source.builtInUrl = fmt::format("{}/{}/go2rtc_{}_{}", kGo2rtcReleaseDownloads, kGo2rtcVersion,
                                    platform::kPlatformName, arch);
    source.builtInDigest = build->sha256;
  } else {
    source.unavailable = fmt::format("{} has no release for this machine's architecture ({}): {}",
                                     source.subject.what, arch, source.subject.instead);
  }
  return configuredTask(std::move(source));
}

void SetDownloadStallTimeout(std::chrono::milliseconds timeout) { stallMillis = timeout.count(); }

ProgressHub& libsProgressHub() { return libsHub; }

void checkFFmpegHandler(net::ResponseWriter& w, net::Request& r) {
  // It downloads and replaces programs: never on a simple cross-site GET.
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    api::Error(w, 405, "method not allowed");
    return;
  }
  // Set first, so that the refusals below carry them too (the envelope
  // sets its own Content-Type).
  SetProgressStreamHeaders(w, true);
  auto libsPath = getKivandorLibsPath();
  if (!libsPath) {
    api::Error(w, 500, base::Wrap("failed to get libs path", libsPath.error()));
    return;
  }
  const fs::path libs = *libsPath;
  InstallPlan plan = planInstall(libs, r.query("force") == "true");
  if (const std::string stuck = toolThatCannotRun(!plan.ffmpeg, !plan.go2rtc); !stuck.empty()) {
    w.Write(ProgressLine("error").Str("message", stuck).Text());
    w.Flush();
    return;
  }
  if (plan.empty()) {
    w.Write(ProgressLine("ok").Str("message", "libs are up to date").Text());
    w.Flush();
    // A server placed by hand since the supervisor found none is started
    // now rather than at the next start of the service.
    setStreamingServerUpdating(false);
    runLibsReadyHook();
    return;
  }
  if (!EnsureFreeSpace(w, r, libs.string(), kDefaultMinFreeMiB)) return;

  ProgressHub::Entry entry = libsHub.BeginOrJoin();
  if (!entry.owner()) {
    const std::string joinLine = ProgressLine("downloading")
                                     .Int("progress", entry.percent)
                                     .Str("message", "joining existing download")
                                     .Text();
    RelayJoined(w, r, libsHub, entry.joined, joinLine);
    return;
  }
  // Resuming always lets the supervisor retry an executable it found missing.
  ProgressJobEnd end(libsHub, [] { setStreamingServerUpdating(false); });
  ProgressReporter out(w, libsHub);
  install(out, libs, std::move(plan));
}

}  // namespace tools
