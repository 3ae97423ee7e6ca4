#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/fields.h"
#include "app/task.h"
#include "base/error.h"
#include "base/time.h"
#include "capture/recorder_settings.h"
#include "models/camera.h"

namespace platform {
class Process;
}

namespace capture {

// The continuous recorder: one FFmpeg process per captured camera, serving
// the timed capture modes the camera was asked for, restarted when its form
// must change, when it stalls or when it dies.

inline constexpr std::string_view kModeRecord = "record";  // segment files in the capture history
inline constexpr std::string_view kModeView = "view";      // a live stream
inline constexpr std::string_view kModeQR = "qr";          // raw pictures for code reading

inline constexpr std::string_view kSourceRTSP = "rtsp";
inline constexpr std::string_view kSourceWebcam = "webcam";

// One wanted mode.
struct CameraStartMode {
  std::string name;  // "record", "view" or "qr"; surrounding blanks ignored
  int64_t duration = 0;  // minutes from now; 0 or less: ignored
  bool force = false;  // replace the expiry even when the new one is earlier

  static constexpr auto jsonFields() {
    return std::tuple{api::field("name", &CameraStartMode::name), api::field("duration", &CameraStartMode::duration),
                      api::field("force", &CameraStartMode::force, api::kOmitEmpty)};
  }
};

// One capture process and its state.
class ContinuousRecorder {
 public:
  // Fixed when the recorder is made.
  std::string cameraID;
  std::string cameraName;  // the "cam" field of the capture's log lines
  models::Camera camera;   // the record the process was started for
  std::string sourceType;  // "rtsp" or "webcam"
  std::string videoCodec;
  int width = 0;
  int height = 0;
  std::string audioSourceID;
  std::string audioSourceType;  // "microphone", "micrortsp" or empty
  base::Time startedAt;
  // What the start was given (a retry passes the same on).
  StreamFormat requestedFormat;

  // Set once, before the recorder enters the table.
  std::shared_ptr<platform::Process> cmd;
  std::string ffmpegCmd;  // the program and its arguments joined by blanks

  // The recorder lock: never held while the table lock or the store lock is
  // taken.
  mutable std::mutex mu;
  // Guarded by mu.
  std::map<std::string, base::Time> modeExpirations;
  app::Timer timer;
  bool stopped = false;  // out of the table for good: its timer does nothing more
  std::string qrLastFound;
  base::Time qrLastTime;
  bool isHeavy = false;
  bool isRecording = false;
  bool isHealthy = true;
  bool isManual = false;
  int retryCount = 0;
  base::Time lastDataTime;
  std::string lastErr;
  bool wroteData = false;  // a segment with data was seen since the start
  // What follows the end of this capture (a retry, or the give-up) is under
  // way: its exit watcher found it ended as the camera's, or a failed start
  // that stopped it handed it to a follow-up of its own. Set under the table
  // lock too.
  bool endFollowedUp = false;

  // Whether the mode is held and not yet expired (takes mu).
  bool HasLiveMode(std::string_view name) const;
  // A picture arrived (takes mu): fresh data, and the capture delivers.
  void MarkDataReceived(base::Time at);
};

using RecorderPtr = std::shared_ptr<ContinuousRecorder>;

// Starts the camera's FFmpeg capture with these modes, or only extends the
// modes of a running one when its form fits. codec, width and height: what
// the main stream carries when the caller knows it (else "" and 0: probed).
// One start or stop of a camera runs at a time. A start that stopped the
// camera's capture and then failed returns its error, and the stopped capture
// is followed up as the end of its process would be: retried while it has a
// live mode and quick retries left, else given up and reported.
base::Status startLegacyCameraInternal(const models::Camera& camera, const std::vector<CameraStartMode>& modes,
                                       bool isManual, const std::string& codec, int width, int height,
                                       const std::string& audioSourceID, const std::string& audioSourceType);

// Stops the camera's process; "no active recording found for this camera"
// when it has none.
base::Status stopLegacyCameraInternal(const std::string& cameraID);

// Shutdown: every process is asked to end, and killed when it has not ended
// within the shutdown wait. From here on every start fails with "capture is
// shutting down" (restarts do nothing), so that requests still being served
// start no capture that would outlive the process.
void StopAllRecorders();
// Accepts starts again after StopAllRecorders (a module started anew).
void AllowRecorderStarts();

// Restarts the capture of a recorder that is still the camera's current one,
// with the camera record given, no new modes, and the recorder's format and
// sound. Nothing happens (no error) when the recorder has been stopped or
// replaced meanwhile, and a healthy process of the same form is left running.
base::Status restartRecorder(const RecorderPtr& recorder, const models::Camera& camera, bool isManual,
                             const StreamFormat& format, const std::string& audioSourceID,
                             const std::string& audioSourceType);

// The restart after the camera was found at a new address: as restartRecorder,
// with a fresh retry count; and when a start that stopped this recorder failed
// and left the camera without capture (nothing started since), the camera
// starts anew with the modes this recorder had.
base::Status restartRecoveredRecorder(const RecorderPtr& recorder, const models::Camera& camera, bool isManual,
                                      const StreamFormat& format, const std::string& audioSourceID,
                                      const std::string& audioSourceType);

// Hands on a restart of the recorder that failed, in a task of its own: the
// camera's address recovery first (an RTSP camera with a serial number or MAC
// address), which restarts a camera it found; else CameraFailureHook with the
// reason ("reboot_failed", "mode_change_failed", "retry_start_failed") and
// the error.
void EscalateFailedRestart(const RecorderPtr& recorder, bool isManual, const std::string& reason,
                           const std::string& error);

// Whether the camera's capture runs and writes segments but has written no
// data yet: its connection and first key frame may take seconds after the
// process started, and a recording until then holds nothing.
bool AwaitsFirstData(const std::string& cameraID);

// The camera's recorder, or null.
RecorderPtr findRecorder(const std::string& cameraID);
// Every recorder in the table.
std::vector<RecorderPtr> listRecorders();

// Applies modes to the recorder, resets its mode timer and announces its
// modes (takes the recorder lock).
void updateRecorderTimeout(const RecorderPtr& recorder, const std::vector<CameraStartMode>& modes);

// ---- Rules, as pure functions. ----

// The form a process must have for these modes: heavy (an RTSP camera decodes
// pictures for "qr"; a webcam encodes for "record" or "view") and whether it
// writes segments.
struct CaptureShape {
  bool heavy = false;
  bool recording = false;
  bool operator==(const CaptureShape&) const = default;
};
CaptureShape ShapeFor(std::string_view sourceType, const std::set<std::string>& modeNames);

// Applies requested modes to a table of expiry times: a mode's new expiry
// (now + duration minutes) replaces the stored one when there is none, when
// forced or when it is later; a replaced "record" raises "view" the same way.
void ApplyModes(std::map<std::string, base::Time>& expirations, const std::vector<CameraStartMode>& modes,
                base::Time now, std::chrono::nanoseconds minute);

// No picture for longer than the limit while the process is older than it: a
// webcam after webcamStallAfter, an RTSP process in the heavy form after
// rtspStallAfter; an RTSP process in the light form reads no pictures.
bool DataStalled(std::string_view sourceType, bool heavy, base::Time now, base::Time lastData, base::Time startedAt,
                 const RecorderTimings& timings);

}  // namespace capture
