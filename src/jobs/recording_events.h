#pragma once

// Recording events: one camera's share of one proof recording at one
// station. An event starts and stops no capture; it marks the span of time
// that the clip extraction later cuts from the camera's continuous
// segments. Every event is also an event job (event_jobs.h), the same
// record, "RECORDING" while it runs.
//
// Lock order: capture's locks are released before the event table's lock is
// taken; under it the store's read lock, a recorder's own lock, the webview
// runtime table and the job registry may be taken. Callers hold no store
// lock. No file is written and nothing is sent while the table's lock is
// held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "models/active_event.h"

namespace jobs {

// What one camera's event at one station starts with. The clip window
// follows the start and end times alone, so no pre- or post-record seconds.
struct RecordEventStart {
  std::string locationID;
  std::string cameraID;
  std::string proofID;
  int64_t maxMinutes = 0;  // above 0 arms the time limit
  std::string code;
  std::string videoType;
  int64_t unixNano = 0;
  std::string filePath;
};

// Starts the event of one camera at one station and enters its job. An
// event already running under the same station and camera ends now
// ("overlap"); its cut starts after the settings' post-record seconds (3
// when below 1). Fails for a camera that does not capture healthily; fails
// with app::kServiceStopping once the process has begun to stop; fails
// (IsNotStored) when the job cannot be made durable with the journal's
// reserve kept whole after it (persistRecordingStarts), a full disk say:
// the event is then taken back unsent and an overlapped event ends at once,
// its end stored from the reserve.
base::Status StartRecordEvent(const RecordEventStart& start);
// The same for the cameras of one order, one result per start in order:
// every job that starts, with the ends of the events they overlap, reaches
// the disk in one append before any is sent, and when that append fails
// none of them starts.
std::vector<base::Status> StartRecordEvents(const std::vector<RecordEventStart>& starts);

// Ends every running event of the station now and cuts each clip after the
// buffer; plays the station's end sound once the ends are stored, or, when
// they cannot be, the error sound (their jobs are then sent once a later
// commit stores them). "no active event found for location: <id>" when none
// runs.
base::Status StopLocationEventWithBuffer(const std::string& locationID, int64_t bufferSeconds);

// Ends the running event of one camera at the station the way a new event on
// it would (end time now, cut after the post-record seconds, 3 when below
// 1); no end sound. Used when a camera's new event could not start, so that
// the previous order's event does not run on to its time limit. Fails
// "no active event found for camera: <key>" when none runs.
base::Status EndCameraEvent(const std::string& locationID, const std::string& cameraID);

// Ends this very event (not merely one under the same key) with the given
// end time and cuts its clip at once; "event <proof id> is not active or
// already stopped" otherwise. The time limits call it.
base::Status StopLocationEventByEvent(const std::shared_ptr<models::ActiveEvent>& event, base::Time endTime);

// The process is about to end without cutting clips (the exit routine, the
// update's hand-off): every running event ends now, its time limit stops
// and its job turns "EXTRACTING" with this end, on the disk when the call
// returns, so that the recovery at the next start cuts it up to this moment
// rather than counting the time the service was down. No clip is cut and
// no end sound played. Callers have begun stopping (app::BeginStopping), so
// that no event starts after it.
void EndAllEventsBeforeExit();

// Re-arms the time limits of the running events with the settings'
// maxEventDuration; events already past the new limit end at once.
void RefreshActiveEventTimers();

// Whether an event of the station for this code is running.
bool IsCodeRecording(const std::string& locationID, const std::string& code);

// Copies of the running events.
std::vector<models::ActiveEvent> ListActiveEvents();

// "<station>:<camera>"; an empty camera is the station's first camera (the
// key ends with the colon when the station is unknown or has none). Takes
// the store's read lock for an empty camera.
std::string getEventKey(const std::string& locationID, const std::string& cameraID);

// What the events need of the capture, and the units of their delays, as
// one replaceable set (tests shorten the delays and stand in for capture).
struct CaptureFacts {
  bool capturing = false;
  bool healthy = false;
  std::string videoCodec;  // "browser" for the webcam worker
  std::string sourceType;  // "webview2" for the webcam worker
  int width = 0;
  int height = 0;
};
struct EventSeams {
  std::chrono::nanoseconds minute = std::chrono::minutes(1);  // unit of time limits
  std::chrono::nanoseconds second = std::chrono::seconds(1);  // unit of buffers and post-record delays
  // The camera's capture state and the facts of its capture.
  std::function<CaptureFacts(const std::string& cameraID)> captureFacts;
  // Cuts the clip of an ended event (extractEventClipLater).
  std::function<void(std::shared_ptr<models::ActiveEvent> event, base::Time endTime)> extractClip;
};
EventSeams DefaultEventSeams();
void SetEventSeams(EventSeams seams);

}  // namespace jobs
