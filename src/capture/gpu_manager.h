#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "models/app_settings.h"

namespace capture {

// The encoder and GPU manager: which H.264 encoder, hardware decoder and
// FFmpeg build this machine can use, chosen by probing (or given by hand in
// the settings), with fail-over away from decoders that failed at run time.

struct GPUActiveConfig {
  std::string selectedGpu;
  std::string h264;
  std::string hwAccel;
  std::string ffmpeg;
  bool isManualHW = false;

  static constexpr auto jsonFields() {
    using C = GPUActiveConfig;
    return std::tuple{api::field("selectedGpu", &C::selectedGpu), api::field("h264", &C::h264),
                      api::field("hwAccel", &C::hwAccel), api::field("ffmpeg", &C::ffmpeg),
                      api::field("isManualHW", &C::isManualHW)};
  }
};

// The reply of GetGPUInfo (not the inventory record app::GPUInfo).
struct GPUInfo {
  std::vector<std::string> detectedGpus;  // written as [] when empty
  GPUActiveConfig activeConfig;

  static constexpr auto jsonFields() {
    return std::tuple{api::field("detectedGpus", &GPUInfo::detectedGpus),
                      api::field("activeConfig", &GPUInfo::activeConfig)};
  }
};

// The values of the last probe run (the settings' suggestions).
struct DetectedHWConfig {
  std::string ffmpegBinary;
  std::string h264Encoder;
  std::string hwAccel;
};

inline constexpr const char* kSoftwareEncoder = "libx264";
inline constexpr const char* kNoGPU = "None (CPU)";

// How the manager reaches the settings of the configuration store. Neither
// function may be called with the store lock held, and the manager never
// runs an outside program inside them.
struct HWSettingsAccess {
  // A copy of the settings, taken under the read lock.
  std::function<models::AppSettings()> read;
  // Runs change under the write lock and saves the configuration when it
  // returns true.
  std::function<void(const std::function<bool(models::AppSettings&)>& change)> update;
};

struct GPUManagerDeps {
  HWSettingsAccess settings;
  // Names of the display adapters.
  std::function<std::vector<std::string>()> listGPUNames;
  // The path of an FFmpeg build by file name ("ffmpeg", "ffmpeg_legacy");
  // empty when it is not installed.
  std::function<std::string(const std::string& binary)> findFFmpeg;
  // Makes the active build known to the tool paths (app::SetActiveFFmpegBinary).
  std::function<void(const std::string& binary)> publishFFmpegBinary;
  std::function<void(const std::string& language)> setDefaultLanguage;
  // Starts a task.
  std::function<void(std::function<void()>)> go;
  // The stored result of the last probe run (a JSON text, "" when none) and
  // its replacement; kept beside the settings so that a start on an
  // unchanged machine needs no probe.
  std::function<std::string()> loadProbeResult;
  std::function<void(const std::string& result)> saveProbeResult;
  std::chrono::milliseconds encoderTestDeadline{5000};
  std::chrono::milliseconds decoderTestDeadline{10000};
  std::chrono::milliseconds listDeadline{10000};  // -encoders, -hwaccels, the test clip
};

// The settings of the configuration store, read and changed under its lock.
HWSettingsAccess StoreSettingsAccess();

// The real machine and the configuration store.
GPUManagerDeps DefaultGPUManagerDeps();

class GPUManager {
 public:
  explicit GPUManager(GPUManagerDeps deps);
  GPUManager(const GPUManager&) = delete;
  GPUManager& operator=(const GPUManager&) = delete;

  // The one-time setup, on the first call; later and concurrent calls return
  // once it has finished. It takes the stored result of the last probe when
  // the FFmpeg builds and the hardware are still those it was made with, and
  // probes only otherwise (and never in manual mode).
  void EnsureHWCapabilities();
  // A probe run now (unless manual mode is on); waits for one in progress.
  void ForceEnsureHWCapabilities();
  // After the media tools were found in place: the setup, then a probe run
  // only when the FFmpeg builds or the hardware differ from those of the
  // result in use (or there is none), so that an unchanged machine is not
  // probed twice.
  void RecheckHWCapabilities();
  // Applies the settings (a copy, not under the store lock) to the active
  // values.
  void SyncConfigToInternal(const models::AppSettings& settings);

  // The decoder for capture and transcoding; empty for software decoding.
  std::string GetBestHWAccel();
  void MarkHWAccelFailed(const std::string& name);
  GPUInfo GetGPUInfo();

  std::string ActiveH264Encoder() const;  // never empty
  DetectedHWConfig Detected() const;

  // Internal steps, exposed for tests.
  // What a probe's result depends on: each FFmpeg build (its file, size and
  // change time), the display adapters and the processor.
  std::string inventory();
  std::set<std::string> getGPUVendors();
  static bool shouldSkipEncoder(const std::string& encoder, const std::set<std::string>& vendors);
  bool probeEncoder(const std::string& ffmpegPath, const std::string& encoder);
  void runProbe();

 private:
  struct Active {
    std::string binary;
    std::string h264 = kSoftwareEncoder;
    std::string hwAccel;
  };

  void oneTimeSetup();
  // Takes the stored probe result when it was made with this inventory.
  bool adoptStoredResult();
  void storeResult(const std::string& inventory);
  bool haveResult() const;
  // SyncConfigToInternal; askForProbe: a probe is started in a task when
  // nothing was detected yet (or the setup, when it has not run).
  void syncConfig(const models::AppSettings& settings, bool askForProbe);
  void runProbeInternal(const std::set<std::string>& vendors);
  void probeNoFFmpeg();
  std::vector<std::string> verifiedDecoders(const std::string& ffmpegPath, const std::vector<std::string>& candidates);
  void setActive(const Active& active);
  void updateSelectedGPU();
  models::AppSettings readSettings() const;
  void updateSettings(const std::function<bool(models::AppSettings&)>& change) const;

  GPUManagerDeps deps_;
  // Runs one probe, or waits for the one under way and shares its result.
  void probeShared();
  // Starts probeShared in a task unless a probe runs or is about to.
  void probeInBackground();
  void endProbe();

  std::once_flag setupOnce_;
  std::atomic<bool> setupAsked_{false};  // a task for the setup was started
  std::atomic<bool> setupDone_{false};
  std::mutex probeMu_;  // the probe state below
  std::condition_variable probeEnded_;
  bool probing_ = false;        // a probe runs or a task for one was started
  uint64_t probesEnded_ = 0;

  mutable std::mutex mu_;  // the values below; never held while a program runs
  Active active_;
  DetectedHWConfig detected_;
  std::string availableHWAccels_;              // what -hwaccels printed
  std::vector<std::string> verifiedHWAccels_;  // those that decoded the test clip
  std::vector<std::string> detectedGPUNames_;
  std::string selectedGPUName_ = kNoGPU;
  // The inventory the detected values were made with; none until a probe
  // ran or a stored result was taken.
  std::optional<std::string> resultInventory_;

  std::shared_mutex failedMu_;
  std::set<std::string> failedHWAccels_;
};

// ---- The process-wide manager. ----

void EnsureHWCapabilities();
void ForceEnsureHWCapabilities();
void RecheckHWCapabilities();
void SyncConfigToInternal(const models::AppSettings& settings);
std::string GetBestHWAccel();
void MarkHWAccelFailed(const std::string& name);
GPUInfo GetGPUInfo();
std::string ActiveH264Encoder();
DetectedHWConfig GetDetectedHWConfig();

// The decoder that an ended FFmpeg process's error output blames, or empty:
// "d3d11va" or "dxva2" by name, chosenDecoder for the generic set-up failures
// (also the Linux device errors "Device creation failed", "Device setup
// failed for decoder", "No device available for decoder").
std::string HWAccelFailureIn(std::string_view errorOutput, const std::string& chosenDecoder);

}  // namespace capture
