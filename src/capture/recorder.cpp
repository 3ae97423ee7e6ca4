#include "capture/recorder.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "base/password_mask.h"
#include "base/strings.h"
#include "capture/command_lines.h"
#include "capture/frame_reader.h"
#include "capture/gpu_manager.h"
#include "capture/history.h"
#include "capture/hooks.h"
#include "capture/mode_status.h"
#include "capture/orphan_processes.h"
#include "capture/stream_registration.h"
#include "platform/process.h"
#include "store/store.h"

namespace capture {

namespace {

// A camera that a start left without capture: the start stopped the
// camera's recorder, then failed.
struct LeftWithoutCapture {
  RecorderPtr stopped;
  // The stopped capture's end is still to be followed up (retried or given
  // up). Not after a restart: the restart's caller handles its failure.
  bool followUpOwed = false;
};

// The table of running recorders, one per camera, under the table lock; and
// one start lock per camera, so that two starts (or a start and a stop) of
// one camera never run at once and never leave two processes behind.
// Lock order: start lock, then table lock, then a recorder lock.
struct RecorderTable {
  std::mutex mu;
  std::map<std::string, RecorderPtr> recorders;
  // Under mu: the cameras left without capture. An entry goes when a
  // recorder of the camera enters the table, at a stop of the camera and
  // when the stopped capture is given up.
  std::map<std::string, LeftWithoutCapture> leftWithoutCapture;

  std::mutex startLocksMu;
  std::map<std::string, std::shared_ptr<std::mutex>> startLocks;

  // Set once the shutdown has begun: no capture may start after it.
  std::atomic<bool> stopping{false};
  // Under mu: starts between their last look at stopping and the entry of
  // their process into the table; the shutdown waits for them (a moment),
  // never for the probes before.
  int spawning = 0;
  std::condition_variable spawned;
};

// Never destroyed: exit watchers and timers may still run while the process
// exits.
RecorderTable& table() {
  static RecorderTable& t = *new RecorderTable();
  return t;
}

// The error of a restart whose recorder was stopped or replaced while the
// restart waited; the caller drops it.
constexpr std::string_view kNoLongerCurrent = "capture was stopped or replaced meanwhile";
constexpr std::string_view kShuttingDown = "capture is shutting down";
// How long the shutdown waits for a process being spawned to enter the table.
constexpr auto kSpawnWait = std::chrono::seconds(1);
constexpr size_t kErrorPieceSize = 4096;
constexpr size_t kErrorTailLimit = 2000;
constexpr size_t kErrorTailKeep = 1000;

const app::Logger& log() { return app::Log(); }

// What a restart does when a failed start stopped its recorder and left the
// camera without capture.
enum class WithoutCapture {
  // Nothing: the restarts of the watchdog and the mode timer, whose recorder
  // is no longer the camera's.
  Leave,
  // The retry of an ended capture: resumes it with its modes and retry count
  // while its end is still to be followed up.
  ResumeOwed,
  // The restart at a recovered address: resumes it with its modes and a fresh
  // retry count.
  ResumeAfresh,
};

struct StartRequest {
  models::Camera camera;
  std::vector<CameraStartMode> modes;
  bool isManual = false;
  StreamFormat format;
  std::string audioSourceID;
  std::string audioSourceType;
  // Set by restarts: the start goes on only while this is the camera's recorder.
  RecorderPtr onlyReplacing;
  WithoutCapture withoutCapture = WithoutCapture::Leave;
};

std::shared_ptr<std::mutex> startLockFor(const std::string& cameraID) {
  auto& t = table();
  std::lock_guard lock(t.startLocksMu);
  auto& slot = t.startLocks[cameraID];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}


RecorderPtr findLocked(const std::string& cameraID) {
  auto& recorders = table().recorders;
  auto it = recorders.find(cameraID);
  return it == recorders.end() ? nullptr : it->second;
}

bool appliesAsMode(const CameraStartMode& mode) { return !base::TrimSpace(mode.name).empty() && mode.duration > 0; }

std::vector<std::string> requestedNames(const std::vector<CameraStartMode>& modes) {
  std::vector<std::string> names;
  for (const auto& m : modes) {
    if (appliesAsMode(m)) names.emplace_back(base::TrimSpace(m.name));
  }
  return names;
}

std::set<std::string> namesOf(const std::map<std::string, base::Time>& expirations) {
  std::set<std::string> names;
  for (const auto& [name, at] : expirations) names.insert(name);
  return names;
}

bool isWebcam(std::string_view sourceType) { return sourceType == kSourceWebcam; }

void reportFailure(const std::string& cameraID, const std::string& reason, const std::string& ffmpegCmd,
                   const std::string& ffmpegErr) {
  if (!CameraFailureHook) return;
  app::Go([=] { CameraFailureHook(cameraID, reason, ffmpegCmd, ffmpegErr); });
}

std::string commandOf(const ContinuousRecorder& recorder) {
  std::lock_guard lock(recorder.mu);
  return recorder.ffmpegCmd;
}

std::string lastErrorOf(const ContinuousRecorder& recorder) {
  std::lock_guard lock(recorder.mu);
  return recorder.lastErr;
}

base::Status startLocked(const StartRequest& request);
StartRequest requestFor(const models::Camera& camera, bool isManual, const StreamFormat& format,
                        const std::string& audioSourceID, const std::string& audioSourceType);
base::Status restartWith(StartRequest request);
void recalculateTimeoutLocked(const RecorderPtr& recorder);
void escalateFailedRestart(const RecorderPtr& recorder, bool isManual, const std::string& reason,
                           const std::string& error);
void stopRecorderInternal(const RecorderPtr& recorder);

bool hasLiveMode(const ContinuousRecorder& recorder) {
  std::lock_guard lock(recorder.mu);
  const base::Time now = base::Now();
  return std::any_of(recorder.modeExpirations.begin(), recorder.modeExpirations.end(),
                     [&](const auto& mode) { return mode.second > now; });
}

// The stop after every mode of the recorder expired. It runs in a task of its
// own, so a start may have renewed the modes (or replaced or stopped the
// recorder) before it gets here: then the camera is left as that start made
// it, and no station is switched off for a timeout.
void stopExpiredRecorder(const RecorderPtr& recorder) {
  const std::string id = recorder->cameraID;
  {
    auto startLock = startLockFor(id);
    std::lock_guard lock(*startLock);
    std::lock_guard tableLock(table().mu);
    if (findLocked(id) != recorder || hasLiveMode(*recorder)) return;
    log().Info().Str("cameraID", id).Msg("[recording] Stopping camera");
    stopRecorderInternal(recorder);
  }
  if (CameraTimeoutHook) CameraTimeoutHook(id);
}

// ---- Mode timer. ----

// After the last "record" (or "view") expired the process is restarted in
// the lighter form it now needs, with the modes it still has.
void restartAfterModeExpiry(const RecorderPtr& recorder) {
  auto camera = store::GetCameraByID(recorder->cameraID);
  if (!camera) return;
  auto restarted = restartRecorder(recorder, *camera, false, {recorder->videoCodec, recorder->width, recorder->height},
                                   recorder->audioSourceID, recorder->audioSourceType);
  if (restarted) return;
  log().Error().Err(base::MaskPasswords(restarted.error().message())).Str("cameraID", recorder->cameraID)
      .Msg("[recording] Failed to restart camera after mode expiration");
  escalateFailedRestart(recorder, false, "mode_change_failed", restarted.error().message());
}

void scheduleRecalculation(const RecorderPtr& recorder, std::chrono::nanoseconds delay) {
  std::weak_ptr<ContinuousRecorder> weak = recorder;
  recorder->timer = app::After(delay, [weak] {
    auto current = weak.lock();
    if (!current) return;
    std::lock_guard lock(current->mu);
    recalculateTimeoutLocked(current);
  });
}

// Runs under the recorder lock; everything that takes another lock runs in
// a task of its own.
void recalculateTimeoutLocked(const RecorderPtr& recorder) {
  if (recorder->stopped) return;
  recorder->timer.Stop();
  const std::string& id = recorder->cameraID;
  auto& expirations = recorder->modeExpirations;
  const bool hadRecord = expirations.contains(std::string(kModeRecord));

  const base::Time now = base::Now();
  bool removed = false;
  base::Time earliest = base::Time::max();
  for (auto it = expirations.begin(); it != expirations.end();) {
    if (it->second <= now) {
      it = expirations.erase(it);
      removed = true;
    } else {
      earliest = std::min(earliest, it->second);
      ++it;
    }
  }

  if (expirations.empty()) {
    log().Info().Str("cameraID", id).Msg("[recording] All modes expired, stopping camera and deactivating associated locations");
    app::Go([recorder] { stopExpiredRecorder(recorder); });
    return;
  }

  const bool hasRecord = expirations.contains(std::string(kModeRecord));
  const bool hasView = expirations.contains(std::string(kModeView));
  if ((hadRecord && !hasRecord && !hasView) || (recorder->isRecording && !hasRecord)) {
    log().Info().Str("cameraID", id).Msg("[recording] State changed (Mode expired), restarting FFmpeg to optimize");
    if (!hasRecord && !hasView) QueueStreamSync(id, false);
    app::Go([recorder] { restartAfterModeExpiry(recorder); });
    return;
  }

  scheduleRecalculation(recorder, earliest - now);
  if (removed) broadcastCameraModes(id, recorder.get());
}

// ---- Stop. ----

// Takes the recorder out of the table for good and asks its process to end;
// the caller holds the table lock.
void stopRecorderInternal(const RecorderPtr& recorder) {
  auto& recorders = table().recorders;
  if (auto it = recorders.find(recorder->cameraID); it != recorders.end() && it->second == recorder) {
    recorders.erase(it);
  }
  {
    std::lock_guard lock(recorder->mu);
    recorder->stopped = true;
    recorder->timer.Stop();
  }
  if (recorder->cmd) {
    auto process = recorder->cmd;
    process->Signal(SIGINT);
    // Killing a process that has ended does nothing.
    app::After(GetRecorderTimings().killAfterStop, [process] { process->Kill(); });
  }
  QueueStreamSync(recorder->cameraID, false);
  broadcastCameraModes(recorder->cameraID, nullptr);
}

// A start that failed after its modes were set must not leave their timer
// running: it would expire modes of a camera that never captured.
void abandonStart(const RecorderPtr& recorder) {
  {
    std::lock_guard lock(recorder->mu);
    recorder->stopped = true;
    recorder->timer.Stop();
  }
  broadcastCameraModes(recorder->cameraID, nullptr);
}

// ---- The tasks of one process. ----

std::shared_future<void> startErrorReader(const RecorderPtr& recorder, std::shared_ptr<platform::Process> process) {
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = finished->get_future().share();
  app::Go([recorder, process = std::move(process), finished] {
    std::string piece(kErrorPieceSize, '\0');
    while (true) {
      auto n = process->ReadStderr(piece.data(), piece.size());
      if (!n || *n == 0) break;
      const std::string_view text(piece.data(), *n);
      log().Error().Str("cam", recorder->cameraName).Str("stderr", base::MaskPasswords(text)).Msg("[recording] FFmpeg error output");
      std::lock_guard lock(recorder->mu);
      if (recorder->lastErr.size() > kErrorTailLimit) {
        recorder->lastErr.erase(0, recorder->lastErr.size() - kErrorTailKeep);
      }
      recorder->lastErr.append(text);
    }
    finished->set_value();
  });
  return done;
}

void markFailedDecoder(const std::string& errorOutput, const RecorderDeps& deps) {
  const std::string chosen = deps.hwAccel ? deps.hwAccel() : std::string();
  const std::string failed = HWAccelFailureIn(errorOutput, chosen);
  if (!failed.empty() && deps.markHWAccelFailed) deps.markHWAccelFailed(failed);
}

bool mayRecoverAddress(const ContinuousRecorder& recorder) {
  return AddressRecoveryHook && recorder.sourceType == kSourceRTSP &&
         (!base::TrimSpace(recorder.camera.serialNumber).empty() || !base::TrimSpace(recorder.camera.mac).empty());
}

enum class Recovery { NotMoved, Restarted, RestartFailed };

// A camera whose process keeps dying may have moved to another address (a
// Dahua camera that got a new DHCP lease); the recovery gets its chance before
// the camera is given up, and a moved camera starts over with a fresh count.
Recovery recoverAddressAndRestart(const RecorderPtr& recorder, bool isManual) {
  auto camera = store::GetCameraByID(recorder->cameraID);
  if (!camera) return Recovery::NotMoved;
  log().Info().Str("cameraID", recorder->cameraID).Msg("[recording] Capture keeps failing, attempting camera address recovery");
  if (!AddressRecoveryHook(*camera)) return Recovery::NotMoved;
  auto moved = store::GetCameraByID(recorder->cameraID);
  if (!moved) return Recovery::NotMoved;
  auto restarted = restartRecoveredRecorder(recorder, *moved, isManual, recorder->requestedFormat,
                                            recorder->audioSourceID, recorder->audioSourceType);
  if (restarted) return Recovery::Restarted;
  log().Error().Err(base::MaskPasswords(restarted.error().message())).Str("cameraID", recorder->cameraID)
      .Msg("[recording] Failed to restart camera at its recovered address");
  return Recovery::RestartFailed;
}

// Every failed restart, whichever path tried it, ends here: the camera may
// have moved to another address (a Dahua camera that got a new DHCP lease),
// so the address recovery is asked first and a camera it finds starts again
// there with the modes it had, its stations still active. Only a camera still
// lost is reported, with the path's reason, which takes its stations down and
// tells the operator. A failed restart leaves the camera out of the table,
// where no watchdog pass would ever look at it again.
void escalateFailedRestart(const RecorderPtr& recorder, bool isManual, const std::string& reason,
                           const std::string& error) {
  if (mayRecoverAddress(*recorder) && recoverAddressAndRestart(recorder, isManual) == Recovery::Restarted) return;
  reportFailure(recorder->cameraID, reason, commandOf(*recorder), error);
}

// The retry of a capture that ended with a live mode and quick retries left.
void retryEndedCapture(const RecorderPtr& recorder, bool isManual, int attempt, const RecorderDeps& deps,
                       const RecorderTimings& timings) {
  const std::string& id = recorder->cameraID;
  markFailedDecoder(lastErrorOf(*recorder), deps);
  log().Warn().Str("cameraID", id).Int("retry", attempt).Msg("[recording] FFmpeg process exited unexpectedly, attempting restart...");
  std::string audioID = recorder->audioSourceID;
  std::string audioType = recorder->audioSourceType;
  if (!audioID.empty()) {
    log().Warn().Str("cameraID", id).Str("audioID", audioID)
        .Msg("[recording] Disabling audio recording during retry to prevent repeated FFmpeg crashes");
    audioID.clear();
    audioType.clear();
  }
  std::this_thread::sleep_for(timings.retryWait);
  // A stop (or a replacement) during the wait wins: the restart does nothing
  // for a recorder that is no longer the camera's. A start that stopped it
  // during the wait and failed has left it to this retry.
  StartRequest request = requestFor(recorder->camera, isManual, recorder->requestedFormat, audioID, audioType);
  request.onlyReplacing = recorder;
  request.withoutCapture = WithoutCapture::ResumeOwed;
  auto restarted = restartWith(std::move(request));
  if (restarted) return;
  log().Error().Err(base::MaskPasswords(restarted.error().message())).Str("cameraID", id)
      .Msg("[recording] Failed to restart camera in retry loop");
  escalateFailedRestart(recorder, isManual, "retry_start_failed", restarted.error().message());
}

// Takes a capture that ended for good from the camera: out of the table, or
// the camera out of those left without capture; unless a start has come in
// meanwhile. The caller holds the table lock. Returns whether it was still
// the camera's capture.
bool retireEnded(const RecorderPtr& recorder) {
  {
    std::lock_guard lock(recorder->mu);
    recorder->stopped = true;
    recorder->timer.Stop();
  }
  auto& t = table();
  const std::string& id = recorder->cameraID;
  if (findLocked(id) == recorder) {
    t.recorders.erase(id);
    return true;
  }
  auto left = t.leftWithoutCapture.find(id);
  if (findLocked(id) || left == t.leftWithoutCapture.end() || left->second.stopped != recorder) return false;
  t.leftWithoutCapture.erase(left);
  return true;
}

// What follows the end of the camera's capture, whether its process ended or
// a failed start stopped it and left the camera without capture. With a live
// mode and quick retries left it is retried after the retry wait, its modes
// and count handed on; else the address recovery gets its chance, and a
// camera still lost is given up and reported, which takes its stations down.
// Called with the table lock held, while the capture is still the camera's;
// releases it. error: the text of the report, should it come to one.
void followUpEnd(const RecorderPtr& recorder, std::unique_lock<std::mutex>& tableLock, const std::string& error) {
  const auto deps = GetRecorderDeps();
  const auto timings = GetRecorderTimings();
  const std::string& id = recorder->cameraID;
  int retry = 0;
  bool isManual = false;
  std::chrono::nanoseconds ran{};
  {
    std::lock_guard lock(recorder->mu);
    recorder->endFollowedUp = true;
    retry = recorder->retryCount;
    isManual = recorder->isManual;
    ran = base::Now() - recorder->startedAt;
  }
  const bool liveMode = hasLiveMode(*recorder);
  const int effective = ran <= timings.quickExitLimit ? retry : 0;
  if (liveMode && effective < timings.maxQuickRetries) {
    {
      std::lock_guard lock(recorder->mu);
      recorder->retryCount = effective + 1;
    }
    tableLock.unlock();
    retryEndedCapture(recorder, isManual, effective + 1, *deps, timings);
    return;
  }
  Recovery recovery = Recovery::NotMoved;
  if (liveMode && mayRecoverAddress(*recorder)) {
    // The recovery takes seconds; the table is free meanwhile, and a start
    // in that time may replace this recorder.
    tableLock.unlock();
    recovery = recoverAddressAndRestart(recorder, isManual);
    if (recovery == Recovery::Restarted) return;
    tableLock.lock();
  }
  // A failed restart at the recovered address has left the camera without
  // capture again; it is given up unless a start came in since.
  const bool givenUp = retireEnded(recorder);
  // A replacement that already runs has announced its own modes.
  const bool cameraStillCaptures = findLocked(id) != nullptr;
  tableLock.unlock();
  if (!cameraStillCaptures) broadcastCameraModes(id, nullptr);

  if (givenUp) {
    reportFailure(id, "ffmpeg_exit", commandOf(*recorder), error);
    log().Error().Str("cameraID", id).Msg("[recording] FFmpeg process exited and reached retry limit");
  } else {
    log().Info().Str("cameraID", id).Msg("[recording] FFmpeg process exited");
  }
}

void watchExit(const RecorderPtr& recorder, std::shared_future<void> errorOutputRead) {
  const auto timings = GetRecorderTimings();
  const std::string& id = recorder->cameraID;
  recorder->cmd->Wait();
  // The last error output explains the exit; let the reader take it in.
  errorOutputRead.wait_for(timings.errorTailWait);
  ForgetCaptureProcess(recorder->cmd->pid());
  {
    std::lock_guard lock(recorder->mu);
    recorder->isHealthy = false;
  }

  std::unique_lock tableLock(table().mu);
  if (findLocked(id) == recorder) {
    followUpEnd(recorder, tableLock, lastErrorOf(*recorder));
    return;
  }
  // Stopped or replaced; a replacement that already runs has announced its
  // own modes.
  const bool cameraStillCaptures = findLocked(id) != nullptr;
  tableLock.unlock();
  if (!cameraStillCaptures) broadcastCameraModes(id, nullptr);
  log().Info().Str("cameraID", id).Msg("[recording] FFmpeg process exited");
}

// The follow-up of a capture that a failed start stopped while nothing else
// followed up its end: as if its process had just ended, unless a start or a
// stop has settled the camera since.
void followUpStoppedCapture(const RecorderPtr& stopped, const std::string& error) {
  const std::string& id = stopped->cameraID;
  std::unique_lock tableLock(table().mu);
  auto& left = table().leftWithoutCapture;
  auto it = left.find(id);
  if (findLocked(id) || it == left.end() || it->second.stopped != stopped || !it->second.followUpOwed) return;
  log().Warn().Err(base::MaskPasswords(error)).Str("cameraID", id)
      .Msg("[recording] A failed start left the camera without capture");
  followUpEnd(stopped, tableLock, error);
}

// A start that stopped the camera's capture and then failed leaves the camera
// without one. After a restart, its caller handles the failure. After any
// other start, the stopped capture is owed the follow-up of its end: the
// retry that its exit watcher has pending, else a follow-up of its own.
void leaveWithoutCapture(const StartRequest& request, const RecorderPtr& stopped, const std::string& error) {
  const std::string& id = stopped->cameraID;
  const bool owed = !request.onlyReplacing;
  bool followUp = false;
  {
    std::lock_guard lock(table().mu);
    // The shutdown gives every capture up without a word.
    if (findLocked(id) || table().stopping) return;
    table().leftWithoutCapture[id] = {stopped, owed};
    if (owed) {
      std::lock_guard recorderLock(stopped->mu);
      followUp = !std::exchange(stopped->endFollowedUp, true);
    }
  }
  if (followUp) app::Go([stopped, error] { followUpStoppedCapture(stopped, error); });
}

// ---- Start. ----

// The codec and picture size to capture with: a webcam's selected capability
// or the given size, an RTSP camera's given format; what is missing is probed.
StreamFormat captureFormat(const StartRequest& request, const RecorderDeps& deps) {
  const models::Camera& camera = request.camera;
  auto probed = [&]() -> StreamFormat {
    if (!deps.probeFormat) return {};
    auto format = deps.probeFormat(camera);
    if (format) return *format;
    log().Warn().Err(base::MaskPasswords(format.error().message())).Str("cameraID", camera.id)
        .Msg("[recording] Could not read the camera's stream format");
    return {};
  };
  if (camera.type == models::kCameraTypeWebcam) {
    StreamFormat format{"h264", request.format.width, request.format.height};
    if (camera.selectedCapability) {
      format.width = camera.selectedCapability->width;
      format.height = camera.selectedCapability->height;
    } else if (format.width == 0 || format.height == 0) {
      const StreamFormat probe = probed();
      format.width = probe.width;
      format.height = probe.height;
    }
    return format;
  }
  if (camera.type == models::kCameraTypeRTSP) {
    const StreamFormat& given = request.format;
    if (!given.codec.empty() && given.width != 0 && given.height != 0) return given;
    return probed();
  }
  return request.format;
}

// Step 2 of a start: when the camera already has a recorder, either only its
// modes are extended (done: nothing more to do) or it is stopped and its
// modes and retry count are handed on to the new one.
struct Settled {
  bool done = false;
  RecorderPtr handedOver;  // the recorder whose place the new one takes
  std::map<std::string, base::Time> expirations;
  int retryCount = 0;
};

// Whether the restart takes over the camera that a failed start left without
// capture after stopping the restart's recorder; the caller holds the table
// lock.
bool resumesWithoutCapture(const StartRequest& request) {
  const auto& left = table().leftWithoutCapture;
  auto it = left.find(request.camera.id);
  if (it == left.end() || it->second.stopped != request.onlyReplacing) return false;
  switch (request.withoutCapture) {
    case WithoutCapture::Leave:
      return false;
    case WithoutCapture::ResumeOwed:
      return it->second.followUpOwed;
    case WithoutCapture::ResumeAfresh:
      return true;
  }
  return false;
}

base::Result<Settled> settleRunningRecorder(const StartRequest& request, const RecorderTimings& timings) {
  auto& t = table();
  const std::string& id = request.camera.id;
  std::unique_lock tableLock(t.mu);
  RecorderPtr existing = findLocked(id);
  if (request.onlyReplacing && existing != request.onlyReplacing) {
    if (existing || !resumesWithoutCapture(request)) return base::Fail(std::string(kNoLongerCurrent));
    // A failed start stopped the recorder and left the camera without
    // capture: it starts anew with the modes it had.
    Settled resumed;
    resumed.handedOver = request.onlyReplacing;
    std::lock_guard lock(request.onlyReplacing->mu);
    resumed.expirations = request.onlyReplacing->modeExpirations;
    if (request.withoutCapture != WithoutCapture::ResumeAfresh) resumed.retryCount = request.onlyReplacing->retryCount;
    return resumed;
  }
  if (!existing) return Settled{};

  std::map<std::string, base::Time> copied;
  int retry = 0;
  CaptureShape running;
  base::Time lastData;
  {
    std::lock_guard lock(existing->mu);
    if (request.isManual) existing->isManual = true;
    copied = existing->modeExpirations;
    retry = existing->retryCount;
    running = {existing->isHeavy, existing->isRecording};
    lastData = existing->lastDataTime;
  }
  std::set<std::string> names = namesOf(copied);
  for (auto& name : requestedNames(request.modes)) names.insert(std::move(name));
  const CaptureShape wanted = ShapeFor(existing->sourceType, names);
  const base::Time now = base::Now();
  const bool processGone = !existing->cmd || existing->cmd->exited();
  const bool stalled = DataStalled(existing->sourceType, running.heavy, now, lastData, existing->startedAt, timings);
  const bool restart = wanted != running || processGone || stalled || request.audioSourceID != existing->audioSourceID;

  if (!restart) {
    updateRecorderTimeout(existing, request.modes);
    tableLock.unlock();
    log().Info().Str("cameraID", id).Strs("added_modes", requestedNames(request.modes))
        .Msg("[recording] Camera already recording, updated timeouts");
    Settled extended;
    extended.done = true;
    return extended;
  }

  log().Info().Str("cameraID", id).Msg("[recording] Restarting camera to change FFmpeg mode (Heavy <-> Light)");
  stopRecorderInternal(existing);
  if (existing->cmd) {
    tableLock.unlock();
    if (!existing->cmd->WaitFor(timings.replacedProcessWait)) existing->cmd->Kill();
    tableLock.lock();
    std::this_thread::sleep_for(timings.afterReplacePause);
  }
  // Quick exits in a row are counted; a capture that ran past the quick-exit
  // limit has proven itself, and its replacement gets its retries again.
  const bool provenHealthy = !processGone && now - existing->startedAt > timings.quickExitLimit;
  // A camera found at a new address starts over as well.
  if (provenHealthy || request.withoutCapture == WithoutCapture::ResumeAfresh) retry = 0;
  Settled replaced;
  replaced.handedOver = existing;
  replaced.expirations = std::move(copied);
  replaced.retryCount = retry;
  return replaced;
}

CaptureForm formFor(std::string_view sourceType, const CaptureShape& shape) {
  if (isWebcam(sourceType)) return shape.heavy ? CaptureForm::WebcamHeavy : CaptureForm::WebcamLight;
  return shape.heavy ? CaptureForm::RTSPHeavy : CaptureForm::RTSPLight;
}

base::Status checkStartable(const models::Camera& camera, const std::set<std::string>& modes) {
  if (camera.type == models::kCameraTypeRTSP) {
    if (camera.mainstream.empty()) return base::Fail("mainstream URL is empty");
    if (!modes.contains(std::string(kModeQR)) && !modes.contains(std::string(kModeRecord))) {
      return base::Fail("nothing to do for this RTSP camera");
    }
    return {};
  }
  if (camera.type == models::kCameraTypeWebcam) return {};
  return base::Fail("unsupported camera type or OS for master process");
}

// Steps 4 to 15 of a start: a new recorder with the modes handed on, its
// process and its tasks.
base::Status startNewRecorder(const StartRequest& request, Settled inherited, const RecorderDeps& deps);

base::Status startLocked(const StartRequest& request) {
  const auto deps = GetRecorderDeps();
  const auto timings = GetRecorderTimings();
  if (deps->ensureCapabilities) deps->ensureCapabilities();
  // The probe may have taken seconds: the shutdown may have begun meanwhile.
  if (table().stopping) return base::Fail(std::string(kShuttingDown));

  auto settled = settleRunningRecorder(request, timings);
  if (!settled) return std::unexpected(settled.error());
  if (settled->done) return {};
  RecorderPtr handedOver = settled->handedOver;
  auto started = startNewRecorder(request, std::move(*settled), *deps);
  if (!started && handedOver) leaveWithoutCapture(request, handedOver, started.error().message());
  return started;
}

// Starts the capture process unless the shutdown has begun, before or while
// it started (then the process is killed at once). On success the start
// counts as spawning until its recorder enters the table.
base::Result<std::shared_ptr<platform::Process>> spawnUnlessStopping(const platform::ProcessOptions& options,
                                                                     const RecorderPtr& recorder) {
  auto& t = table();
  {
    std::lock_guard lock(t.mu);
    if (t.stopping) {
      abandonStart(recorder);
      return base::Fail(std::string(kShuttingDown));
    }
    ++t.spawning;
  }
  auto started = platform::Process::Start(options);
  std::shared_ptr<platform::Process> process;
  if (started) {
    process = std::move(*started);
    RememberCaptureProcess(process->pid());
  }
  {
    std::unique_lock lock(t.mu);
    if (process && !t.stopping) return process;
    --t.spawning;
    if (process) process->Kill();
  }
  t.spawned.notify_all();
  abandonStart(recorder);
  if (!process) return base::FailWrap("failed to start ffmpeg", started.error());
  process->WaitFor(std::chrono::milliseconds(500));
  return base::Fail(std::string(kShuttingDown));
}

base::Status startNewRecorder(const StartRequest& request, Settled inherited, const RecorderDeps& deps) {
  const models::Camera& camera = request.camera;
  const std::string& id = camera.id;
  const base::Time now = base::Now();
  if (auto dir = PrepareHourFolders(id, now); !dir) {
    log().Warn().Err(dir.error()).Str("cameraID", id).Msg("[recording] Failed to create capture history folder");
  }

  auto recorder = std::make_shared<ContinuousRecorder>();
  recorder->cameraID = id;
  recorder->cameraName = camera.name;
  recorder->camera = camera;
  recorder->startedAt = now;
  recorder->lastDataTime = now;
  recorder->isManual = request.isManual;
  recorder->audioSourceID = request.audioSourceID;
  recorder->audioSourceType = request.audioSourceType;
  recorder->retryCount = inherited.retryCount;
  recorder->requestedFormat = request.format;
  recorder->sourceType = camera.type == models::kCameraTypeWebcam ? std::string(kSourceWebcam) : std::string(kSourceRTSP);

  const StreamFormat format = captureFormat(request, deps);
  if (table().stopping) return base::Fail(std::string(kShuttingDown));
  recorder->videoCodec = format.codec;
  recorder->width = format.width;
  recorder->height = format.height;
  if (format.width < 1 || format.height < 1) {
    return base::Failf(
        "invalid camera resolution detected: {}x{}. Please check if the camera is online or manually select a "
        "capability",
        format.width, format.height);
  }
  log().Info().Str("cam", camera.name).Int("width", format.width).Int("height", format.height)
      .Msg("[recording] Initialized recorder resolution");

  {
    std::lock_guard lock(recorder->mu);
    recorder->modeExpirations = std::move(inherited.expirations);
  }
  updateRecorderTimeout(recorder, request.modes);
  std::set<std::string> modes;
  {
    std::lock_guard lock(recorder->mu);
    modes = namesOf(recorder->modeExpirations);
  }
  const CaptureShape shape = ShapeFor(recorder->sourceType, modes);
  if (auto startable = checkStartable(camera, modes); !startable) {
    abandonStart(recorder);
    return startable;
  }
  {
    std::lock_guard lock(recorder->mu);
    recorder->isHeavy = shape.heavy;
    recorder->isRecording = shape.recording;
  }

  const bool webcam = isWebcam(recorder->sourceType);
  if (webcam) LogWebcamCaptureSettings(camera);
  CaptureArgsInput input;
  input.camera = camera;
  input.width = format.width;
  input.height = format.height;
  input.recording = shape.recording;
  input.segmentPattern = SegmentPattern(id);
  input.liveStreamPort = WebcamStreamPort(id);
  if (deps.h264Encoder) input.encoder = deps.h264Encoder();
  if (!webcam && shape.heavy && deps.hwAccel) input.hwAccel = deps.hwAccel();
  input.rtspTimeout = app::GetRTSPTimeoutArgs();
  input.audioSourceID = request.audioSourceID;
  input.audioSourceType = request.audioSourceType;
  auto args = BuildCaptureArgs(formFor(recorder->sourceType, shape), input);
  if (!args) {
    abandonStart(recorder);
    return std::unexpected(args.error());
  }
  if (!webcam && !shape.heavy) QueueStreamSync(id, true);

  const std::string program = deps.ffmpegPath ? deps.ffmpegPath() : app::GetFFmpegPath();
  const std::string commandText = program + " " + base::Join(*args, " ");
  {
    std::lock_guard lock(recorder->mu);
    recorder->ffmpegCmd = commandText;
  }
  log().Info().Str("cam", camera.name).Str("cmd", base::MaskPasswords(commandText)).Msg("[recording] Starting FFmpeg process");

  // A webcam process always delivers pictures (they keep its data time
  // fresh); an RTSP process only in the heavy form.
  const bool readsPictures = webcam || shape.heavy;
  platform::ProcessOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args->begin(), args->end());
  options.stdoutMode = readsPictures ? platform::StreamMode::Pipe : platform::StreamMode::Null;
  options.stderrMode = platform::StreamMode::Pipe;
  options.env.push_back(CaptureSessionEnv());
  auto started = spawnUnlessStopping(options, recorder);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<platform::Process> process = *started;

  std::shared_future<void> errorOutputRead = startErrorReader(recorder, process);
  recorder->cmd = process;
  {
    std::lock_guard lock(table().mu);
    table().recorders[id] = recorder;
    table().leftWithoutCapture.erase(id);
    --table().spawning;
  }
  table().spawned.notify_all();
  if (readsPictures) StartFrameReader(recorder, process);
  if (shape.heavy) QueueStreamSync(id, true);
  app::Go([recorder, errorOutputRead] { watchExit(recorder, errorOutputRead); });
  return {};
}

StartRequest requestFor(const models::Camera& camera, bool isManual, const StreamFormat& format,
                        const std::string& audioSourceID, const std::string& audioSourceType) {
  StartRequest request;
  request.camera = camera;
  request.isManual = isManual;
  request.format = format;
  request.audioSourceID = audioSourceID;
  request.audioSourceType = audioSourceType;
  return request;
}

// One start or restart of a camera at a time; none once the shutdown began.
base::Status startWithStartLock(const StartRequest& request) {
  auto startLock = startLockFor(request.camera.id);
  std::lock_guard lock(*startLock);
  if (table().stopping) return base::Fail(std::string(kShuttingDown));
  return startLocked(request);
}

// A restart that finds its recorder stopped or replaced, or the shutdown
// begun, has nothing to do.
base::Status restartWith(StartRequest request) {
  request.camera.id = request.onlyReplacing->cameraID;
  auto started = startWithStartLock(request);
  if (!started && (started.error().Is(kNoLongerCurrent) || started.error().Is(kShuttingDown))) return {};
  return started;
}

}  // namespace

// ---- ContinuousRecorder. ----

bool ContinuousRecorder::HasLiveMode(std::string_view name) const {
  std::lock_guard lock(mu);
  auto it = modeExpirations.find(std::string(name));
  return it != modeExpirations.end() && it->second > base::Now();
}

void ContinuousRecorder::MarkDataReceived(base::Time at) {
  std::lock_guard lock(mu);
  lastDataTime = at;
  isHealthy = true;
}

// ---- Rules. ----

CaptureShape ShapeFor(std::string_view sourceType, const std::set<std::string>& modeNames) {
  const bool record = modeNames.contains(std::string(kModeRecord));
  const bool view = modeNames.contains(std::string(kModeView));
  const bool qr = modeNames.contains(std::string(kModeQR));
  if (isWebcam(sourceType)) return {record || view, record};
  return {qr, record};
}

void ApplyModes(std::map<std::string, base::Time>& expirations, const std::vector<CameraStartMode>& modes,
                base::Time now, std::chrono::nanoseconds minute) {
  auto replaces = [&](const std::string& name, base::Time at, bool force) {
    auto it = expirations.find(name);
    return it == expirations.end() || force || at > it->second;
  };
  for (const auto& mode : modes) {
    if (!appliesAsMode(mode)) continue;
    const std::string name(base::TrimSpace(mode.name));
    const base::Time at = now + minute * mode.duration;
    if (!replaces(name, at, mode.force)) continue;
    expirations[name] = at;
    const std::string view(kModeView);
    if (name == kModeRecord && replaces(view, at, mode.force)) expirations[view] = at;
  }
}

bool DataStalled(std::string_view sourceType, bool heavy, base::Time now, base::Time lastData, base::Time startedAt,
                 const RecorderTimings& timings) {
  std::chrono::nanoseconds limit{};
  if (isWebcam(sourceType)) {
    limit = timings.webcamStallAfter;
  } else if (sourceType == kSourceRTSP && heavy) {
    limit = timings.rtspStallAfter;
  } else {
    return false;
  }
  return now - lastData > limit && now - startedAt > limit;
}

// ---- The recorder's operations. ----

void updateRecorderTimeout(const RecorderPtr& recorder, const std::vector<CameraStartMode>& modes) {
  const auto minute = GetRecorderTimings().modeMinute;
  std::lock_guard lock(recorder->mu);
  ApplyModes(recorder->modeExpirations, modes, base::Now(), minute);
  recalculateTimeoutLocked(recorder);
  broadcastCameraModes(recorder->cameraID, recorder.get());
}

base::Status startLegacyCameraInternal(const models::Camera& camera, const std::vector<CameraStartMode>& modes,
                                       bool isManual, const std::string& codec, int width, int height,
                                       const std::string& audioSourceID, const std::string& audioSourceType) {
  StartRequest request = requestFor(camera, isManual, {codec, width, height}, audioSourceID, audioSourceType);
  request.modes = modes;
  return startWithStartLock(request);
}

base::Status restartRecorder(const RecorderPtr& recorder, const models::Camera& camera, bool isManual,
                             const StreamFormat& format, const std::string& audioSourceID,
                             const std::string& audioSourceType) {
  StartRequest request = requestFor(camera, isManual, format, audioSourceID, audioSourceType);
  request.onlyReplacing = recorder;
  return restartWith(std::move(request));
}

base::Status restartRecoveredRecorder(const RecorderPtr& recorder, const models::Camera& camera, bool isManual,
                                      const StreamFormat& format, const std::string& audioSourceID,
                                      const std::string& audioSourceType) {
  StartRequest request = requestFor(camera, isManual, format, audioSourceID, audioSourceType);
  request.onlyReplacing = recorder;
  request.withoutCapture = WithoutCapture::ResumeAfresh;
  return restartWith(std::move(request));
}

base::Status stopLegacyCameraInternal(const std::string& cameraID) {
  auto startLock = startLockFor(cameraID);
  std::lock_guard lock(*startLock);
  std::lock_guard tableLock(table().mu);
  RecorderPtr recorder = findLocked(cameraID);
  if (!recorder) {
    // A camera that a failed start left without capture may have a restart
    // on its way: the stop wins over it.
    table().leftWithoutCapture.erase(cameraID);
    return base::Fail("no active recording found for this camera");
  }
  log().Info().Str("cameraID", cameraID).Msg("[recording] Stopping camera");
  stopRecorderInternal(recorder);
  return {};
}

void StopAllRecorders() {
  table().stopping = true;
  std::vector<std::shared_ptr<platform::Process>> processes;
  auto takeAll = [&] {
    std::lock_guard tableLock(table().mu);
    table().leftWithoutCapture.clear();
    for (const auto& [id, recorder] : table().recorders) {
      {
        std::lock_guard lock(recorder->mu);
        recorder->stopped = true;
        recorder->timer.Stop();
      }
      if (recorder->cmd) {
        recorder->cmd->Signal(SIGINT);
        processes.push_back(recorder->cmd);
      }
    }
    table().recorders.clear();
  };
  takeAll();
  // A start that was spawning its process enters it into the table or kills
  // it within a moment; later starts see the shutdown and spawn nothing. No
  // wait for starts still probing the camera or the encoders.
  {
    std::unique_lock lock(table().mu);
    table().spawned.wait_for(lock, kSpawnWait, [] { return table().spawning == 0; });
  }
  takeAll();

  const auto timings = GetRecorderTimings();
  const auto deadline = std::chrono::steady_clock::now() + timings.shutdownWait;
  for (const auto& process : processes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    process->WaitFor(std::max(left, std::chrono::milliseconds(0)));
  }
  for (const auto& process : processes) {
    if (process->exited()) continue;
    process->Kill();
    process->WaitFor(std::chrono::milliseconds(500));
  }
  log().Info().Msg("[recording] Stopped all active recorders");
}

void AllowRecorderStarts() { table().stopping = false; }

bool AwaitsFirstData(const std::string& cameraID) {
  RecorderPtr recorder = findRecorder(cameraID);
  if (!recorder || !recorder->cmd || recorder->cmd->exited()) return false;
  {
    std::lock_guard lock(recorder->mu);
    if (!recorder->isRecording || recorder->wroteData) return false;
  }
  if (!SegmentWrittenSince(cameraID, recorder->startedAt)) return true;
  std::lock_guard lock(recorder->mu);
  recorder->wroteData = true;
  return false;
}

void EscalateFailedRestart(const RecorderPtr& recorder, bool isManual, const std::string& reason,
                           const std::string& error) {
  app::Go([=] { escalateFailedRestart(recorder, isManual, reason, error); });
}

RecorderPtr findRecorder(const std::string& cameraID) {
  std::lock_guard lock(table().mu);
  return findLocked(cameraID);
}

std::vector<RecorderPtr> listRecorders() {
  std::lock_guard lock(table().mu);
  std::vector<RecorderPtr> list;
  for (const auto& [id, recorder] : table().recorders) list.push_back(recorder);
  return list;
}

}  // namespace capture
