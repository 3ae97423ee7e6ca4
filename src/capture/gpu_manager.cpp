/*
 * Decides which H.264 encoder, hardware decoder and FFmpeg build this machine uses, by running the
 * installed builds as child programs on tiny generated inputs and keeping the winners as the
 * detected values. A probe result is saved together with an inventory text of the builds, adapters
 * and processor, and a later start reuses it while that text is unchanged. The one-time setup runs
 * under call_once, and probes go through probeMu_, where probing_ lets only one run at a time and
 * probesEnded_ wakes the callers waiting on it. mu_ guards the chosen values and is never held
 * while a program or settings callback runs. Decoders that fail at run time are remembered in
 * failedHWAccels_, which steers GetBestHWAccel to other verified decoders.
 */
#include "capture/gpu_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "app/app.h"
#include "app/hardware.h"
#include "app/log.h"
#include "app/scratch.h"
#include "app/task.h"
#include "base/strings.h"
#include "db/settings.h"
#include "i18n/i18n.h"
#include "platform/process.h"
#include "store/store.h"

namespace capture {

namespace fs = std::filesystem;

namespace {

// The name of a probe's private folder starts so.
constexpr const char* kProbeFolderPrefix = "kivandor-hwprobe";
// The settings key of the stored probe result.
constexpr const char* kProbeResultKey = "encoder_probe";

// FFmpeg builds in the order they are tried.
const char* const kFFmpegCandidates[] = {app::kFFmpegBinary, app::kFFmpegLegacyBinary};
// The software encoder is never probed.
const char* const kEncoderCandidates[] = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_videotoolbox", "h264_mf"};

// name is the file name given to findFFmpeg and later stored as the active binary; path is where
// that build was found.
struct FFmpegBuild {
  std::string name;
  std::string path;
};

// A run is good only if it started, exited with an ok status and did not hit its deadline, so a
// timed-out run fails even when its status reads ok.
bool ranOK(const base::Result<platform::RunResult>& ran) {
  return ran && ran->status.ok() && !ran->timedOut;
}

// Returns the first line of the trimmed output whose lower-cased text holds one of four words. For
// example "Cannot open device" matches "cannot"; "" means no detail and is not logged.
std::string firstErrorLine(const std::string& output) {
  for (const auto& line : base::Split(base::TrimSpace(output), "\n")) {
    const std::string lower = base::ToLower(line);
    for (const char* word : {"error", "cannot", "could not", "failed"}) {
      if (base::Contains(lower, word)) return std::string(base::TrimSpace(line));
    }
  }
  return "";
}

// The decoders a probe may choose, in order of preference; "cuda" only goes
// with the NVIDIA encoder.
std::vector<std::string> decoderCandidates(const std::string& listed, const std::string& encoder) {
  // Matching is by substring over the whole -hwaccels output. For example, with output listing
  // cuda, d3d11va and qsv, h264_qsv gives {d3d11va, qsv} and h264_nvenc gives {cuda, d3d11va,
  // qsv}; the order is kept through verification, and its front is the decoder chosen.
  std::vector<std::string> candidates;
  if (encoder == "h264_nvenc" && base::Contains(listed, "cuda")) candidates.push_back("cuda");
  for (const char* name : {"d3d11va", "dxva2", "qsv"}) {
    if (base::Contains(listed, name)) candidates.push_back(name);
  }
  return candidates;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const app::Logger& log() { return app::Log(); }

// A probe run's result as it is stored, with the inventory it was made with.
struct StoredProbe {
  // Compared with a fresh inventory() when the result is loaded; an empty value counts as no
  // stored result.
  std::string inventory;
  std::string ffmpegBinary;
  std::string h264Encoder;
  std::string hwAccel;
  std::string availableHWAccels;
  std::vector<std::string> verifiedHWAccels;

  // These keys are the names in the saved JSON; a renamed key no longer matches text that is
  // already stored.
  static constexpr auto jsonFields() {
    using P = StoredProbe;
    return std::tuple{api::field("inventory", &P::inventory),
                      api::field("ffmpegBinary", &P::ffmpegBinary),
                      api::field("h264Encoder", &P::h264Encoder),
                      api::field("hwAccel", &P::hwAccel),
                      api::field("availableHWAccels", &P::availableHWAccels),
                      api::field("verifiedHWAccels", &P::verifiedHWAccels)};
  }
};

// The file behind the path (links followed) with its size and change time,
// so that a replaced or updated build reads differently; "" for no file.
std::string fileIdentity(const std::string& path) {
  // Empty path yields "", so a missing build still adds its own line to the inventory, with
  // nothing after the colon.
  if (path.empty()) return "";
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  // When the path cannot be resolved, the raw path alone stands in for the identity, without size
  // or time.
  if (ec) return path;
  const auto size = fs::file_size(real, ec);
  const auto changed = fs::last_write_time(real, ec);
  // The result has the form "<canonical path> <size> <nanosecond change count>", so replacing or
  // touching the file changes the text.
  return fmt::format("{} {} {}", real.string(), ec ? 0 : size,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(changed.time_since_epoch()).count());
}

}  // namespace

// The bool returned by change decides whether UpdateAndSave saves; its own result is dropped.
HWSettingsAccess StoreSettingsAccess() {
  HWSettingsAccess access;
  access.read = [] { return store::Settings(); };
  access.update = [](const std::function<bool(models::AppSettings&)>& change) {
    (void)store::UpdateAndSave([&](store::Config& config) { return change(config.Settings); });
  };
  return access;
}

GPUManagerDeps DefaultGPUManagerDeps() {
  GPUManagerDeps deps;
  deps.settings = StoreSettingsAccess();
  deps.listGPUNames = [] { return app::ListGPUNames(); };
  deps.findFFmpeg = [](const std::string& binary) {
    // The tools folder first, then the distribution's build on PATH.
    const std::string path = app::ToolPath(binary);
    std::error_code ec;
    // Only a regular file counts; anything else is returned as "", which callers read as not
    // installed.
    return fs::is_regular_file(path, ec) ? path : std::string();
  };
  deps.publishFFmpegBinary = [](const std::string& binary) { app::SetActiveFFmpegBinary(binary); };
  deps.setDefaultLanguage = [](const std::string& language) { i18n::SetDefaultLanguage(language); };
  deps.go = [](std::function<void()> fn) { app::Go(std::move(fn)); };
  deps.loadProbeResult = [] {
    // A missing key gives "", which adoptStoredResult treats as no stored result.
    auto stored = db::GetSettingText(kProbeResultKey);
    return stored ? *stored : std::string();
  };
  deps.saveProbeResult = [](const std::string& result) { (void)db::SetSettingText(kProbeResultKey, result); };
  return deps;
}

GPUManager::GPUManager(GPUManagerDeps deps) : deps_(std::move(deps)) {}

models::AppSettings GPUManager::readSettings() const {
  return deps_.settings.read ? deps_.settings.read() : models::AppSettings{};
}

// Without an update function, change still runs on a throwaway copy, so the values it captures
// (such as the manual flag in runProbeInternal) are still set, but nothing is saved.
void GPUManager::updateSettings(const std::function<bool(models::AppSettings&)>& change) const {
  if (deps_.settings.update) {
    deps_.settings.update(change);
  } else {
    models::AppSettings scratch;
    change(scratch);
  }
}

// The publish callback runs after mu_ is released, so it never runs with the manager lock held.
void GPUManager::setActive(const Active& active) {
  {
    std::lock_guard lock(mu_);
    active_ = active;
  }
  if (deps_.publishFFmpegBinary) deps_.publishFFmpegBinary(active.binary);
}

// Never empty because Active defaults h264 to the software encoder and every setActive caller
// replaces an empty encoder with it.
std::string GPUManager::ActiveH264Encoder() const {
  std::lock_guard lock(mu_);
  return active_.h264;
}

DetectedHWConfig GPUManager::Detected() const {
  std::lock_guard lock(mu_);
  return detected_;
}

// Example text: one "ffmpeg <name>: <identity>" line per candidate build (even an absent one), one
// "gpu:" line per adapter, then the "cpu:" line. Any change in it marks a stored result as stale.
std::string GPUManager::inventory() {
  std::string text;
  for (const char* name : kFFmpegCandidates) {
    text += fmt::format("ffmpeg {}: {}\n", name, fileIdentity(deps_.findFFmpeg ? deps_.findFFmpeg(name) : ""));
  }
  for (const auto& name : deps_.listGPUNames ? deps_.listGPUNames() : std::vector<std::string>{}) {
    text += fmt::format("gpu: {}\n", base::TrimSpace(name));
  }
  text += fmt::format("cpu: {}\n", app::GetCPUName());
  return text;
}

bool GPUManager::haveResult() const {
  std::lock_guard lock(mu_);
  return resultInventory_.has_value();
}

// Fills only the detected values and result state; the active values come from them when
// syncConfig runs afterwards in automatic mode.
bool GPUManager::adoptStoredResult() {
  const std::string text = deps_.loadProbeResult ? deps_.loadProbeResult() : "";
  StoredProbe stored;
  // Missing, undecodable or inventory-less text gives false, which leaves the caller to probe.
  if (text.empty() || !api::DecodeLenient(text, stored) || stored.inventory.empty()) return false;
  // inventory() stats files and lists adapters, so it runs before mu_ is taken.
  if (stored.inventory != inventory()) {
    log().Info().Msg("[gpu] FFmpeg or hardware changed since the last probe");
    return false;
  }
  {
    std::lock_guard lock(mu_);
    detected_ = DetectedHWConfig{stored.ffmpegBinary, stored.h264Encoder, stored.hwAccel};
    availableHWAccels_ = stored.availableHWAccels;
    verifiedHWAccels_ = stored.verifiedHWAccels;
    resultInventory_ = stored.inventory;
  }
  log().Info().Str("h264", stored.h264Encoder).Str("hwaccel", stored.hwAccel).Str("ffmpeg", stored.ffmpegBinary)
      .Msg("[gpu] FFmpeg and hardware unchanged, using the last probe's result");
  return true;
}

// resultInventory_ is set even when saving is off or encoding fails, so the result still counts as
// known in memory for this process.
void GPUManager::storeResult(const std::string& inventory) {
  StoredProbe stored;
  {
    std::lock_guard lock(mu_);
    stored = StoredProbe{inventory,          detected_.ffmpegBinary, detected_.h264Encoder,
                         detected_.hwAccel,  availableHWAccels_,     verifiedHWAccels_};
    resultInventory_ = inventory;
  }
  if (!deps_.saveProbeResult) return;
  if (auto text = api::TryEncodeJSON(stored)) deps_.saveProbeResult(*text);
}

// The list is cleared under the lock, and the adapters are then listed without it, so mu_ is never
// held during the outside call.
std::set<std::string> GPUManager::getGPUVendors() {
  {
    std::lock_guard lock(mu_);
    detectedGPUNames_.clear();
  }
  const std::vector<std::string> names = deps_.listGPUNames ? deps_.listGPUNames() : std::vector<std::string>{};
  std::set<std::string> vendors;
  std::lock_guard lock(mu_);
  for (const auto& raw : names) {
    const std::string name(base::TrimSpace(raw));
    // Blank names and a bare "name" entry (in any case) are skipped; duplicate names are kept
    // once.
    if (name.empty() || base::EqualFold(name, "name")) continue;
    if (!contains(detectedGPUNames_, name)) detectedGPUNames_.push_back(name);
    const std::string lower = base::ToLower(name);
    if (base::Contains(lower, "nvidia")) vendors.insert("nvidia");
    if (base::Contains(lower, "intel")) vendors.insert("intel");
    // Substring test on the lower-cased name: "AMD Radeon RX" and "Radeon Pro" both give amd, and
    // one name can add more than one vendor.
    if (base::Contains(lower, "amd") || base::Contains(lower, "radeon")) vendors.insert("amd");
  }
  return vendors;
}

// With no known vendor nothing is skipped, so every encoder is tried. For vendors {intel}, nvenc
// and amf are skipped and qsv is tried; videotoolbox and mf are never skipped.
bool GPUManager::shouldSkipEncoder(const std::string& encoder, const std::set<std::string>& vendors) {
  if (vendors.empty()) return false;
  if (base::Contains(encoder, "nvenc") && !vendors.contains("nvidia")) return true;
  if (base::Contains(encoder, "qsv") && !vendors.contains("intel")) return true;
  if (base::Contains(encoder, "amf") && !vendors.contains("amd")) return true;
  return false;
}

// Encodes one frame of a 256×256 black source to the null muxer within encoderTestDeadline; on
// failure only the first error-looking line of stdout plus stderr, or the launch error, is logged
// at debug level.
bool GPUManager::probeEncoder(const std::string& ffmpegPath, const std::string& encoder) {
  const auto ran = platform::Run({ffmpegPath, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "color=black:s=256x256:d=0.1:r=25", "-c:v", encoder, "-pix_fmt", "yuv420p",
                                  "-frames:v", "1", "-f", "null", "-"},
                                 deps_.encoderTestDeadline);
  if (ranOK(ran)) return true;
  const std::string output = ran ? ran->out + ran->err : ran.error().message();
  if (const std::string detail = firstErrorLine(output); !detail.empty()) {
    log().Debug().Str("encoder", encoder).Str("detail", detail).Msg("[gpu] Probe error detail");
  }
  return false;
}

// Debian's FFmpeg lists "cuda" and "qsv" among its hardware decoders on
// machines without such hardware, and a capture started with one of them
// dies at once; so a decoder is only chosen after it has decoded a small
// generated H.264 clip.
std::vector<std::string> GPUManager::verifiedDecoders(const std::string& ffmpegPath,
                                                       const std::vector<std::string>& candidates) {
  std::vector<std::string> verified;
  // No candidates means no folder and no runs; a folder that cannot be made likewise leaves the
  // list empty, so software decoding is used.
  if (candidates.empty()) return verified;
  auto dir = app::MakeScratchFolder(kProbeFolderPrefix);
  if (!dir) return verified;
  const std::string clip = (fs::path(*dir) / "probe.h264").string();
  // A 0.4 s clip at 25 fps is ten frames, written as raw H.264 by the same build; the clip counts
  // only if the run was good and the file exists.
  const auto made = platform::Run({ffmpegPath, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=s=256x256:r=25:d=0.4", "-pix_fmt", "yuv420p", "-f", "h264", clip},
                                  deps_.listDeadline);
  std::error_code ec;
  if (ranOK(made) && fs::is_regular_file(clip, ec)) {
    for (const auto& decoder : candidates) {
      const auto ran = platform::Run({ffmpegPath, "-hide_banner", "-loglevel", "error", "-hwaccel", decoder, "-i",
                                      clip, "-f", "null", "-"},
                                     deps_.decoderTestDeadline);
      // A decoder that cannot set up may fall back to software and still
      // exit cleanly; its complaint gives it away.
      if (ranOK(ran) && HWAccelFailureIn(ran->err, decoder).empty()) {
        verified.push_back(decoder);
      } else {
        log().Debug().Str("hwaccel", decoder).Str("detail", ran ? firstErrorLine(ran->err) : ran.error().message())
            .Msg("[gpu] Hardware decoder test failed");
      }
    }
  } else {
    log().Debug().Msg("[gpu] Could not generate the decoder test clip");
  }
  // The scratch folder is removed on every path once it was made; removal errors are ignored.
  fs::remove_all(*dir, ec);
  return verified;
}

// The detected values name the primary build with the software encoder and no decoder. Settings
// fields are filled only where empty, and the change always returns true, so a save is asked for.
void GPUManager::probeNoFFmpeg() {
  log().Warn().Msg("[gpu] No FFmpeg binaries found in KivandorLibs, using software encoders (libx264)");
  {
    std::lock_guard lock(mu_);
    detected_ = DetectedHWConfig{app::kFFmpegBinary, kSoftwareEncoder, ""};
  }
  if (!readSettings().isManualHW) setActive(Active{app::kFFmpegBinary, kSoftwareEncoder, ""});
  updateSelectedGPU();
  const DetectedHWConfig detected = Detected();
  updateSettings([&](models::AppSettings& settings) {
    if (settings.ffmpegBinary.empty()) settings.ffmpegBinary = detected.ffmpegBinary;
    if (settings.h264Encoder.empty()) settings.h264Encoder = detected.h264Encoder;
    if (settings.hwAccel.empty()) settings.hwAccel = detected.hwAccel;
    return true;
  });
}

void GPUManager::runProbeInternal(const std::set<std::string>& vendors) {
  std::vector<FFmpegBuild> builds;
  for (const char* name : kFFmpegCandidates) {
    if (std::string path = deps_.findFFmpeg ? deps_.findFFmpeg(name) : ""; !path.empty()) {
      builds.push_back(FFmpegBuild{name, std::move(path)});
    }
  }
  if (builds.empty()) {
    probeNoFFmpeg();
    return;
  }
  log().Info().Str("cpu", app::GetCPUName()).Msg("[gpu] Probing hardware capabilities (first-time setup)");

  bool found = false;
  // Encoders are tried in kEncoderCandidates order, each on every build; the first encoder that
  // some build both lists and can encode with wins, together with that build, and ends both loops.
  for (const char* encoder : kEncoderCandidates) {
    if (found) break;
    if (shouldSkipEncoder(encoder, vendors)) continue;
    for (const auto& build : builds) {
      const auto listed = platform::Run({build.path, "-encoders"}, deps_.listDeadline);
      // A plain substring test on the -encoders listing, which is run again for each encoder and
      // build pair.
      if (!ranOK(listed) || !base::Contains(listed->out, encoder)) continue;
      log().Info().Str("encoder", encoder).Str("binary", build.name).Msg("[gpu] Testing H.264 encoder...");
      if (!probeEncoder(build.path, encoder)) continue;
      {
        std::lock_guard lock(mu_);
        detected_.h264Encoder = encoder;
        detected_.ffmpegBinary = build.name;
      }
      log().Info().Str("encoder", encoder).Str("binary", build.name)
          .Msg("[gpu] ✓ H.264 encoder verified and selected");
      found = true;
      break;
    }
  }

  // Decoders are listed with the build that was active before this run's results are applied, or
  // with the primary build when none is set.
  std::string binary;
  {
    std::lock_guard lock(mu_);
    binary = active_.binary.empty() ? app::kFFmpegBinary : active_.binary;
  }
  const std::string path = deps_.findFFmpeg ? deps_.findFFmpeg(binary) : "";
  // With no such build a failed result stands in, so the decoder step is skipped and the decoder
  // values are left as they were.
  const auto hwaccels = path.empty() ? base::Result<platform::RunResult>(base::Fail("not installed"))
                                     : platform::Run({path, "-hwaccels"}, deps_.listDeadline);
  if (ranOK(hwaccels)) {
    const std::vector<std::string> verified =
        verifiedDecoders(path, decoderCandidates(hwaccels->out, Detected().h264Encoder));
    std::lock_guard lock(mu_);
    availableHWAccels_ = hwaccels->out;
    verifiedHWAccels_ = verified;
    // The front of the verified list is the most preferred; for example {d3d11va, qsv} gives
    // d3d11va, and an empty list gives software decoding.
    detected_.hwAccel = verified.empty() ? "" : verified.front();
  }

  const DetectedHWConfig detected = Detected();
  bool manual = false;
  // The suggested fields always follow the probe, while the fields in use are filled only when
  // empty, so a value the user chose survives. A save happens only when something changed, and
  // manual is read in the same locked pass.
  updateSettings([&](models::AppSettings& settings) {
    bool save = false;
    auto suggest = [&](std::string& suggested, const std::string& value) {
      if (suggested != value) suggested = value, save = true;
    };
    suggest(settings.suggestedFFmpegBinary, detected.ffmpegBinary);
    suggest(settings.suggestedH264Encoder, detected.h264Encoder);
    suggest(settings.suggestedHWAccel, detected.hwAccel);
    auto fill = [&](std::string& field, const std::string& value) {
      if (field.empty()) field = value, save = true;
    };
    fill(settings.ffmpegBinary, detected.ffmpegBinary);
    fill(settings.h264Encoder, detected.h264Encoder);
    fill(settings.hwAccel, detected.hwAccel);
    manual = settings.isManualHW;
    return save;
  });
  // In manual mode the active values stay as the user set them; otherwise an empty encoder becomes
  // the software encoder.
  if (!manual) {
    setActive(Active{detected.ffmpegBinary,
                     detected.h264Encoder.empty() ? std::string(kSoftwareEncoder) : detected.h264Encoder,
                     detected.hwAccel});
  }
  updateSelectedGPU();

  Active active;
  {
    std::lock_guard lock(mu_);
    active = active_;
  }
  log().Info().Str("h264", active.h264).Str("hwaccel", active.hwAccel)
      .Msg(manual ? "[gpu] Active hardware configuration (Manual)" : "[gpu] Final hardware configuration saved");
}

// The inventory is taken before the run, and getGPUVendors refreshes the adapter names that
// updateSelectedGPU uses later in the run.
void GPUManager::runProbe() {
  // Taken before the run, so that a change during it leads to another.
  const std::string made = inventory();
  runProbeInternal(getGPUVendors());
  storeResult(made);
}

// Maps the active encoder to a vendor and picks the first detected adapter name that contains it.
// For example, h264_qsv with adapters {NVIDIA GeForce, Intel UHD} gives Intel UHD. A vendor
// encoder with no matching adapter, and the software encoder, leave kNoGPU; mf and videotoolbox
// take the first adapter.
void GPUManager::updateSelectedGPU() {
  std::lock_guard lock(mu_);
  const std::string& encoder = active_.h264;
  selectedGPUName_ = kNoGPU;
  if (encoder == kSoftwareEncoder) return;
  std::string vendor;
  if (base::Contains(encoder, "nvenc")) {
    vendor = "nvidia";
  } else if (base::Contains(encoder, "qsv")) {
    vendor = "intel";
  } else if (base::Contains(encoder, "amf")) {
    vendor = "amd";
  }
  if (!vendor.empty()) {
    for (const auto& name : detectedGPUNames_) {
      if (base::Contains(base::ToLower(name), vendor)) {
        selectedGPUName_ = name;
        return;
      }
    }
    return;
  }
  if ((encoder == "h264_mf" || encoder == "h264_videotoolbox") && !detectedGPUNames_.empty()) {
    selectedGPUName_ = detectedGPUNames_.front();
  }
}

void GPUManager::SyncConfigToInternal(const models::AppSettings& settings) { syncConfig(settings, true); }

// Manual mode takes the values from the settings and automatic mode takes the detected ones; an
// empty binary or encoder falls back to the primary build or to software encoding.
void GPUManager::syncConfig(const models::AppSettings& settings, bool askForProbe) {
  const bool manual = settings.isManualHW;
  Active active;
  {
    std::lock_guard lock(mu_);
    active = manual ? Active{settings.ffmpegBinary, settings.h264Encoder, settings.hwAccel}
                    : Active{detected_.ffmpegBinary, detected_.h264Encoder, detected_.hwAccel};
  }
  if (active.binary.empty()) active.binary = app::kFFmpegBinary;
  if (active.h264.empty()) active.h264 = kSoftwareEncoder;
  setActive(active);
  if (deps_.setDefaultLanguage) deps_.setDefaultLanguage(settings.language);
  // The setup is asked for once; afterwards a probe only while no result is
  // known (the setup ran in manual mode), and none while one is pending:
  // settings writes in a row must not pile up probes or waiting threads.
  if (askForProbe && !manual && deps_.go) {
    // Only the first asking call starts the setup task. Later calls start a background probe only
    // after the setup has finished with no result, and probeInBackground returns at once while one
    // is pending.
    if (!setupAsked_.exchange(true)) {
      deps_.go([this] { EnsureHWCapabilities(); });
    } else if (setupDone_ && !haveResult()) {
      probeInBackground();
    }
  }
  // Refreshes the adapter names (the vendor set is unused here) so that updateSelectedGPU matches
  // against the current adapters.
  getGPUVendors();
  updateSelectedGPU();
  log().Info().Bool("isManual", manual).Str("ffmpeg", active.binary).Str("h264", active.h264)
      .Str("hwaccel", active.hwAccel).Msg("[gpu] Internal configuration synced");
}

// The stored result is taken before syncConfig, so automatic mode activates it. syncConfig gets
// false so it does not start the setup or another probe, and the probe below then runs in this
// thread.
void GPUManager::oneTimeSetup() {
  const models::AppSettings settings = readSettings();
  // A probe forced before the setup may have brought a result already.
  if (!haveResult()) adoptStoredResult();
  // The setup probes itself below when it has to; the sync runs the vendor
  // detection.
  syncConfig(settings, false);
  if (settings.isManualHW || haveResult()) return;
  probeShared();
}

// The counter, not probing_, is what waiters check, so they wake even if a new probe starts before
// they run.
void GPUManager::endProbe() {
  {
    std::lock_guard lock(probeMu_);
    probing_ = false;
    ++probesEnded_;
  }
  probeEnded_.notify_all();
}

// A caller that finds a probe under way waits until probesEnded_ moves past the count it saw, then
// returns without probing again. The lock is dropped before the run so that others can see
// probing_ and wait.
void GPUManager::probeShared() {
  std::unique_lock lock(probeMu_);
  if (probing_) {
    const uint64_t seen = probesEnded_;
    probeEnded_.wait(lock, [&] { return probesEnded_ != seen; });
    return;
  }
  probing_ = true;
  lock.unlock();
  (void)app::RunCatching([this] { runProbe(); });
  endProbe();
}

// probing_ is set before the task starts, so a second call made before the task runs returns at
// once instead of queuing another probe.
void GPUManager::probeInBackground() {
  {
    std::lock_guard lock(probeMu_);
    if (probing_) return;
    probing_ = true;
  }
  deps_.go([this] {
    (void)app::RunCatching([this] { runProbe(); });
    endProbe();
  });
}

void GPUManager::EnsureHWCapabilities() {
  // call_once blocks concurrent callers until the setup returns; setupDone_ is set only after
  // that, so syncConfig never starts a background probe during the setup.
  std::call_once(setupOnce_, [this] { oneTimeSetup(); });
  setupDone_ = true;
}

void GPUManager::RecheckHWCapabilities() {
  EnsureHWCapabilities();
  if (readSettings().isManualHW) return;
  std::optional<std::string> made;
  {
    std::lock_guard lock(mu_);
    made = resultInventory_;
  }
  // No result yet, or a different inventory, leads to a probe; waiting callers share the probe
  // already under way.
  if (made && *made == inventory()) {
    log().Debug().Msg("[gpu] FFmpeg and hardware unchanged, no new probe");
    return;
  }
  probeShared();
}

void GPUManager::ForceEnsureHWCapabilities() {
  if (readSettings().isManualHW) {
    log().Debug().Msg("[gpu] Skipping hardware probe because Manual mode is active");
    return;
  }
  probeShared();
}

std::string GPUManager::GetBestHWAccel() {
  EnsureHWCapabilities();
  // failedMu_ is taken before mu_, and MarkHWAccelFailed takes only failedMu_, so the two locks
  // are always taken in the same order.
  std::shared_lock failedLock(failedMu_);
  std::string active;
  std::vector<std::string> verified;
  {
    std::lock_guard lock(mu_);
    active = active_.hwAccel;
    verified = verifiedHWAccels_;
  }
  // An active decoder that has not failed is returned as is, even "", since empty names are never
  // marked failed.
  if (!failedHWAccels_.contains(active)) return active;
  // Only decoders that passed the decode test are stepped to.
  auto usable = [&](const std::string& name) { return !failedHWAccels_.contains(name) && contains(verified, name); };
  // Worked examples: if cuda failed and {cuda, d3d11va} are verified, the result is d3d11va. If
  // d3d11va failed and {d3d11va, qsv} are verified, dxva2 is not usable, so the loop reaches qsv;
  // with nothing usable the result is "" for software.
  if ((active == "d3d11va" || failedHWAccels_.contains("d3d11va")) && usable("dxva2")) return "dxva2";
  if ((active == "cuda" || failedHWAccels_.contains("cuda")) && usable("d3d11va")) return "d3d11va";
  for (const char* name : {"dxva2", "d3d11va", "qsv"}) {
    if (usable(name)) return name;
  }
  return "";
}

// The failed set only grows and is never cleared here; a repeated name is ignored, so the warning
// is logged once per decoder.
void GPUManager::MarkHWAccelFailed(const std::string& name) {
  if (name.empty()) return;
  std::unique_lock lock(failedMu_);
  if (!failedHWAccels_.insert(name).second) return;
  log().Warn().Str("hwaccel", name).Msg("[gpu] Hardware accelerator marked as failed, will use fallback next time");
}

GPUInfo GPUManager::GetGPUInfo() {
  EnsureHWCapabilities();
  const bool manual = readSettings().isManualHW;
  std::lock_guard lock(mu_);
  return GPUInfo{detectedGPUNames_,
                 GPUActiveConfig{selectedGPUName_, active_.h264, active_.hwAccel, active_.binary, manual}};
}

std::string HWAccelFailureIn(std::string_view errorOutput, const std::string& chosenDecoder) {
  // Checked first, so any mention of d3d11va blames it even when another decoder was chosen. In
  // verifiedDecoders this also rejects a candidate whose output names d3d11va.
  if (base::Contains(errorOutput, "Failed setup for format d3d11") || base::Contains(errorOutput, "d3d11va")) {
    return "d3d11va";
  }
  if (base::Contains(errorOutput, "dxva2") &&
      (base::Contains(errorOutput, "failed") || base::Contains(errorOutput, "error"))) {
    return "dxva2";
  }
  for (const char* text : {"hwaccel initialisation returned error", "Device creation failed",
                           "Device setup failed for decoder", "No device available for decoder"}) {
    // For example, output with "Device creation failed" while testing cuda yields "cuda".
    if (base::Contains(errorOutput, text)) return chosenDecoder;
  }
  return "";
}

// ---- The process-wide manager. ----

namespace {

GPUManager& processManager() {
  // Deliberately never destroyed: probe tasks it started may still run while
  // the process exits.
  static GPUManager* manager = new GPUManager(DefaultGPUManagerDeps());
  // The function-local static is initialised once even with concurrent first calls, and it is
  // built with the default dependencies.
  return *manager;
}

}  // namespace

// Each free function forwards to the one process-wide manager, so all of them share its state and
// setup.
void EnsureHWCapabilities() { processManager().EnsureHWCapabilities(); }
void ForceEnsureHWCapabilities() { processManager().ForceEnsureHWCapabilities(); }
void RecheckHWCapabilities() { processManager().RecheckHWCapabilities(); }
void SyncConfigToInternal(const models::AppSettings& settings) { processManager().SyncConfigToInternal(settings); }
std::string GetBestHWAccel() { return processManager().GetBestHWAccel(); }
void MarkHWAccelFailed(const std::string& name) { processManager().MarkHWAccelFailed(name); }
GPUInfo GetGPUInfo() { return processManager().GetGPUInfo(); }
std::string ActiveH264Encoder() { return processManager().ActiveH264Encoder(); }
DetectedHWConfig GetDetectedHWConfig() { return processManager().Detected(); }

}  // namespace capture
