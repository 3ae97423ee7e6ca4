/*
 * Resolves the program's folders, external tool paths and configuration values. Init picks the
 * configuration file once, and ConfigFilePath and LoadConfig then read that choice under a lock.
 * The active FFmpeg build is kept under a second lock and steers both GetFFmpegPath and the RTSP
 * timeout option. Tool lookup tries the tools folder from GetKivandorLibsPath, then folders beside
 * the executable, then PATH, and ToolPath falls back to a tools-folder path when nothing is found.
 */
#include "app/app.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "app/hardware.h"
#include "base/env.h"
#include "base/strings.h"
#include "platform/disk.h"
#include "platform/folders.h"
#include "platform/open_url.h"
#include "platform/process.h"

namespace app {

namespace fs = std::filesystem;

namespace {

std::mutex configMu;
std::string configFile;  // chosen once by Init

std::mutex ffmpegMu;
std::string activeFFmpegBinary;

// Creation errors are dropped: the path is returned whether or not the folder now exists.
std::string ensureDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir.string();
}

void chooseConfigFile() {
  std::lock_guard lock(configMu);
  // The first existing candidate wins, relative to the working directory; when neither exists the
  // path stays empty and LoadConfig does nothing.
  for (const char* candidate : {"go2rtc.yaml", "config/go2rtc.yaml"}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) {
      configFile = candidate;
      return;
    }
  }
  configFile.clear();
}

// Follows a dotted key ("barcode.baud_rate") into the document.
YAML::Node findKey(const YAML::Node& root, const std::string& key) {
  YAML::Node node = YAML::Clone(root);
  for (const auto& part : base::Split(key, ".")) {
    // A missing key, a null value or a non-map on the way yields Undefined: for
    // "barcode.baud_rate", a scalar "barcode" stops the walk.
    if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    YAML::Node next = node[part];
    if (!next.IsDefined() || next.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    node.reset(next);
  }
  return node;
}

template <class T>
void assignIfConvertible(const YAML::Node& node, T* target) {
  // Only scalars are converted; a failed decode, say "abc" into int, leaves the target as it was.
  if (!node.IsScalar()) return;
  T value;
  if (YAML::convert<T>::decode(node, value)) *target = value;
}

}  // namespace

void Init() {
  InitLogging();
  chooseConfigFile();
}

std::string UserConfigDir() {
  // A blank or whitespace-only override falls through to the roaming app-data folder.
  const std::string override(base::TrimSpace(base::Getenv("KIVANDOR_DATA_DIR")));
  if (!override.empty()) return ensureDir(override);
  return ensureDir(fs::path(platform::RoamingAppDataDir()) / "Kivandor");
}

std::string CustomAssetsDir() {
  return ensureDir(fs::path(platform::LocalAppDataDir()) / "Kivandor" / "assets" / "sounds");
}

std::string LogDir() { return ensureDir(fs::path(platform::LocalAppDataDir()) / "Kivandor" / "Logs"); }

std::string GetLatestLogPathForSource(const std::string& source) {
  // Only the two known sources are searched; any other name yields an empty path.
  if (source != "app" && source != "launcher") return "";
  std::error_code ec;
  fs::directory_iterator it(LogDir(), ec);
  if (ec) return "";
  std::vector<fs::path> candidates;
  // An iteration error ends the scan with the files found so far.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(source + "_") && name.ends_with(".log") && !it->is_directory(ec)) {
      candidates.push_back(it->path());
    }
  }
  // Sorting by name makes ties deterministic: with equal write times the strict comparison below
  // keeps the earlier name, so app_a.log beats app_b.log.
  std::sort(candidates.begin(), candidates.end());
  fs::path newest;
  fs::file_time_type newestTime{};
  for (const auto& path : candidates) {
    const auto modified = fs::last_write_time(path, ec);
    if (ec) continue;
    if (newest.empty() || modified > newestTime) {
      newest = path;
      newestTime = modified;
    }
  }
  return newest.string();
}

std::string GetLatestLogPath() {
  std::string path = GetLatestLogPathForSource("app");
  // App logs take precedence; the launcher's newest log is returned only when no app log exists.
  return path.empty() ? GetLatestLogPathForSource("launcher") : path;
}

base::Result<std::string> GetKivandorLibsPath() {
  const std::string override = base::Getenv("KIVANDOR_LIBS_DIR");
  // Unlike the default folder, a failure to create the override folder is returned rather than
  // ignored.
  if (!override.empty()) {
    std::error_code ec;
    fs::create_directories(override, ec);
    if (ec) return base::Failf("mkdir {}: {}", override, ec.message());
    return override;
  }
  return ensureDir(fs::path(platform::LocalAppDataDir()) / "KivandorLibs");
}

std::string FindTool(const std::string& name) {
  std::vector<fs::path> candidates;
  // A failed or empty tools path adds no candidate.
  if (auto libs = GetKivandorLibsPath(); libs && !libs->empty()) candidates.push_back(fs::path(*libs) / name);
  std::error_code ec;
  // The executable's location comes from /proc/self/exe; if that link cannot be read, only the
  // tools folder and PATH are tried.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back(self.parent_path() / "bin" / platform::kPlatformName / name);
    candidates.push_back(self.parent_path() / "bin" / name);
  }
  for (const auto& candidate : candidates) {
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  // The tools folder is empty on a distribution install: the packaged tools
  // on PATH serve instead.
  return platform::LookPath(name);
}

std::string ToolPath(const std::string& name) {
  if (std::string found = FindTool(name); !found.empty()) return found;
  // The fallback names where the tool would go in the tools folder; with that folder unavailable
  // the bare name is returned.
  auto libs = GetKivandorLibsPath();
  return (fs::path(libs ? *libs : std::string()) / name).string();
}

std::string ActiveFFmpegBinary() {
  std::lock_guard lock(ffmpegMu);
  return activeFFmpegBinary;
}

void SetActiveFFmpegBinary(const std::string& name) {
  std::lock_guard lock(ffmpegMu);
  activeFFmpegBinary = name;
}

std::string GetFFmpegPath() {
  std::string binary = ActiveFFmpegBinary();
  // Only the known builds run: a manual choice stored by an older version
  // may name any program.
  if (binary != kFFmpegBinary && binary != kFFmpegLegacyBinary) binary.clear();
  // With no stored choice the CPU decides: an Intel generation of 1 to 5 selects the legacy build,
  // and anything else, including 0 for non-Intel CPUs, selects the current one.
  if (binary.empty()) {
    const int generation = GetIntelGeneration(GetCPUName());
    binary = generation >= 1 && generation <= 5 ? kFFmpegLegacyBinary : kFFmpegBinary;
  }
  return ToolPath(binary);
}

std::string GetFFprobePath() { return ToolPath("ffprobe"); }

int GetIntelGeneration(const std::string& cpuName) {
  const std::string name = base::ToLower(cpuName);
  if (!base::Contains(name, "intel")) return 0;
  // The name is lowercased first, so "I7-8700" matches as well.
  static const std::regex pattern("i[3579][ -](\\d+)");
  std::smatch match;
  if (!std::regex_search(name, match, pattern)) return 0;
  const std::string digits = match[1].str();
  // The model number's length gives the generation: "i5 750" has three digits and yields 1,
  // "i7-8700" has four and yields 8, "i7-10700" has five and yields 10.
  switch (digits.size()) {
    case 3: return 1;
    case 4: return digits[0] - '0';
    case 5: return std::stoi(digits.substr(0, 2));
    default: return 0;
  }
}

base::Result<DiskUsage> GetDiskUsage(const std::string& path) {
  auto folder = platform::NearestExistingFolder(path);
  // Errors from either platform call are passed on unchanged.
  if (!folder) return std::unexpected(folder.error());
  auto space = platform::VolumeSpace(*folder);
  if (!space) return std::unexpected(space.error());
  return DiskUsage{space->total, space->free};
}

std::string ConfigFilePath() {
  std::lock_guard lock(configMu);
  return configFile;
}

void LoadConfig(std::initializer_list<ConfigBinding> bindings) {
  const std::string path = ConfigFilePath();
  if (path.empty()) return;
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const std::exception&) {
    return;  // a broken file leaves every default in place
  }
  for (const auto& binding : bindings) {
    const YAML::Node node = findKey(root, binding.key);
    // Missing keys are skipped, so each target keeps its default.
    if (!node.IsDefined()) continue;
    // Dispatches on the pointer type held by the binding, so the decode uses int, int64_t, double,
    // bool or string accordingly.
    std::visit([&](auto* target) { assignIfConvertible(node, target); }, binding.target);
  }
}

std::vector<std::string> GetRTSPTimeoutArgs() {
  // The legacy build gets -stimeout; any other value, including an unset one, gets -timeout, with
  // the same argument.
  if (ActiveFFmpegBinary() == kFFmpegLegacyBinary) return {"-stimeout", "15000000"};
  return {"-timeout", "15000000"};
}

bool IsTrue(std::string_view value) { return value == "true"; }

void OpenURL(const std::string& url) {
  if (auto opened = platform::OpenURL(url); !opened) {
    // A failure is only logged as a warning; the caller is not told.
    Log().Warn().Err(opened.error()).Msg("open url failed");
  }
}

}  // namespace app
