#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/log.h"
#include "base/error.h"

namespace app {

// Sets up logging (console and the daily file, level info) and chooses the
// configuration file. First call of the start routine.
void Init();

// Folders. Each is created when missing (creation errors are ignored).
std::string UserConfigDir();    // the data folder
std::string CustomAssetsDir();  // custom sounds
std::string LogDir();

std::string GetLatestLogPath();
std::string GetLatestLogPathForSource(const std::string& source);

// The external tools' folder; with KIVANDOR_LIBS_DIR set, a failure to create
// it is returned.
base::Result<std::string> GetKivandorLibsPath();
std::string GetFFmpegPath();
std::string GetFFprobePath();
// Where a tool is taken from, first match wins: the tools folder, the
// folders "bin/linux" and "bin" beside our own executable, PATH (so that a
// distribution's ffmpeg needs no download). Empty when none has it.
std::string FindTool(const std::string& name);
// FindTool, or the tool's path in the tools folder when nothing has it.
std::string ToolPath(const std::string& name);

// The FFmpeg build in use ("ffmpeg" or "ffmpeg_legacy"); empty until the
// encoder selection sets it. Read and written atomically.
std::string ActiveFFmpegBinary();
void SetActiveFFmpegBinary(const std::string& name);
inline constexpr const char* kFFmpegBinary = "ffmpeg";
inline constexpr const char* kFFmpegLegacyBinary = "ffmpeg_legacy";

int GetIntelGeneration(const std::string& cpuName);

struct DiskUsage {
  uint64_t total = 0;
  uint64_t free = 0;
};
// The volume holding path, or the nearest existing parent it would be made
// in; fails when no folder could be made there (a link to nothing on the
// way, say: platform::NearestExistingFolder) or the volume cannot be asked.
base::Result<DiskUsage> GetDiskUsage(const std::string& path);

// Values read from the configuration file: "section.key" → where to store
// it. A target keeps its value when the file, the key or a value of the right
// type is missing.
struct ConfigBinding {
  std::string key;
  std::variant<int*, int64_t*, double*, bool*, std::string*> target;
};
void LoadConfig(std::initializer_list<ConfigBinding> bindings);
// The chosen configuration file ("" when none).
std::string ConfigFilePath();

std::vector<std::string> GetRTSPTimeoutArgs();

// True for the text "true" exactly (the boolean overload for true).
bool IsTrue(std::string_view value);
inline bool IsTrue(const char* value) { return IsTrue(std::string_view(value)); }
inline bool IsTrue(bool value) { return value; }
// A number is never true, not even 1 (without this it would convert to bool).
template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
bool IsTrue(T) {
  return false;
}

// Opens an http/https address in the default browser; does not wait.
void OpenURL(const std::string& url);

}  // namespace app
