#include "jobs/recording_events.h"

#include <map>
#include <mutex>
#include <optional>

#include "app/stopping.h"
#include "app/task.h"
#include "base/guarded.h"
#include "capture/recorder.h"
#include "jobs/clip_extraction.h"
#include "jobs/event_jobs.h"
#include "jobs/job_file.h"
#include "media/sound.h"
#include "store/store.h"
#include "webcam/runtime.h"

namespace jobs {

namespace {

// An overlapped event's cut waits at least this long for its last segment.
constexpr int64_t kMinOverlapDelaySeconds = 3;

struct RunningEvent {
  std::shared_ptr<models::ActiveEvent> event;
  app::Timer timer;  // the time limit; inactive when none
};

// The running events by getEventKey, and the timers in them.
std::mutex activeEventsMu;
std::map<std::string, RunningEvent> activeEvents;

base::Guarded<EventSeams> seams{DefaultEventSeams()};

EventSeams currentSeams() { return seams.Get(); }

CaptureFacts realCaptureFacts(const std::string& cameraID) {
  CaptureFacts facts;
  std::tie(facts.capturing, facts.healthy) = webcam::isCameraRuntimeActiveHealthy(cameraID);
  if (!facts.capturing) return facts;
  if (auto recorder = capture::findRecorder(cameraID)) {
    std::lock_guard lock(recorder->mu);
    facts.videoCodec = recorder->videoCodec;
    facts.sourceType = recorder->sourceType;
    facts.width = recorder->width;
    facts.height = recorder->height;
  } else if (auto runtime = webcam::getWebviewRuntime(cameraID)) {
    facts.videoCodec = "browser";
    facts.sourceType = "webview2";
    facts.width = runtime->workerState.width;
    facts.height = runtime->workerState.height;
  }
  return facts;
}

// The wait before an overlapped event's cut, in seconds.
int64_t overlapDelaySeconds() {
  const int64_t postRecord = store::Read([](const store::Config& config) { return config.Settings.postRecord; });
  return postRecord < 1 ? kMinOverlapDelaySeconds : postRecord;
}

void setEndTime(models::ActiveEvent& event, base::Time end) {
  ChangeJob(event, [end](models::ActiveEvent& job) { job.endTime = end; });
}

// Takes the event out of the table (the caller holds activeEventsMu) and
// ends it at the given time.
std::shared_ptr<models::ActiveEvent> takeOut(std::map<std::string, RunningEvent>::iterator it, base::Time end) {
  std::shared_ptr<models::ActiveEvent> event = std::move(it->second.event);
  it->second.timer.Stop();
  activeEvents.erase(it);
  setEndTime(*event, end);
  return event;
}

// The job turns "EXTRACTING" now (in the journal with its end time, then
// sent); the cut starts after the delay (in seconds; none at 0 or less), on
// a timer.
void extractAfter(std::shared_ptr<models::ActiveEvent> event, base::Time end, int64_t delaySeconds) {
  UpdateJobStatus(event->proofId, std::string(models::kJobExtracting), 0, "");
  const EventSeams current = currentSeams();
  auto cut = [event = std::move(event), end, current] {
    UpdateJobStatus(event->proofId, std::string(models::kJobExtracting), 0, "");
    if (current.extractClip) current.extractClip(event, end);
  };
  if (delaySeconds > 0) {
    (void)app::After(current.second * delaySeconds, std::move(cut));
  } else {
    app::Go(std::move(cut));
  }
}

// The time limit of an event; the caller holds activeEventsMu.
app::Timer armTimeLimit(const std::shared_ptr<models::ActiveEvent>& event, int64_t maxMinutes,
                        std::chrono::nanoseconds after) {
  return app::After(after, [event, maxMinutes] {
    log().Info().Str("proofID", event->proofId).Int("maxMin", maxMinutes).Msg(
        "[event] MaxEventDuration reached, auto-stopping event");
    (void)StopLocationEventByEvent(event, base::Now());
  });
}

// The station's end sound once its events' ends are stored; the error
// sound when they could not be, since no end may be told that a restart
// would not find.
void playEndSound(const std::string& locationID, bool endsStored) {
  std::string sound, device;
  store::Read([&](const store::Config& config) {
    if (const models::Location* station = store::FindStation(config, locationID)) {
      sound = endsStored ? station->endSound : "system_error";
      device = station->audioDevice;
    }
  });
  if (sound.empty()) return;
  app::Go([sound, device] {
    if (auto played = media::PlaySoundByID(sound, device, 0); !played) {
      log().Warn().Err(played.error()).Str("soundID", sound).Str("device", device).Msg(
          "[event] Failed to auto-play stop sound");
    }
  });
}

// One event a start makes: the index of its start, its key and its record.
struct EventEntry {
  size_t index;
  std::string key;
  std::shared_ptr<models::ActiveEvent> event;
};

// An event a start ended on its camera, and the moment it ended.
struct Overlapped {
  std::shared_ptr<models::ActiveEvent> event;
  base::Time end;
};

std::shared_ptr<models::ActiveEvent> newEvent(const RecordEventStart& start, const std::string& camera,
                                              const CaptureFacts& facts) {
  auto event = std::make_shared<models::ActiveEvent>();
  event->locationId = start.locationID;
  event->cameraId = camera;
  event->proofId = start.proofID;
  event->status = std::string(models::kJobRecording);
  event->code = start.code;
  event->videoType = start.videoType;
  event->unixNano = start.unixNano;
  event->filePath = start.filePath;
  event->maxMinutes = start.maxMinutes;
  event->videoCodec = facts.videoCodec;
  event->sourceType = facts.sourceType;
  event->width = facts.width;
  event->height = facts.height;
  return event;
}

// Takes the events out of the table (those still there) and their jobs out
// of the registry, unsent; jobs that never reached the journal leave no
// line there, so that refused orders do not eat into its reserve.
void takeBack(const std::vector<EventEntry>& entries) {
  std::vector<std::string> proofIds;
  {
    std::lock_guard lock(activeEventsMu);
    for (const EventEntry& entry : entries) {
      auto it = activeEvents.find(entry.key);
      if (it != activeEvents.end() && it->second.event == entry.event) {
        it->second.timer.Stop();
        activeEvents.erase(it);
      }
      log().Warn().Str("proofID", entry.event->proofId).Msg("[event] Recording not started: its job cannot be stored");
      proofIds.push_back(entry.event->proofId);
    }
  }
  TakeBackRecordingJobs(proofIds);
}

}  // namespace

EventSeams DefaultEventSeams() {
  EventSeams defaults;
  defaults.captureFacts = realCaptureFacts;
  defaults.extractClip = extractEventClipLater;
  return defaults;
}

void SetEventSeams(EventSeams replacement) { seams.Set(std::move(replacement)); }

std::string getEventKey(const std::string& locationID, const std::string& cameraID) {
  if (!cameraID.empty()) return locationID + ":" + cameraID;
  return store::Read([&](const store::Config& config) {
    for (const models::Location& station : config.Locations) {
      if (station.id == locationID && !station.cameraIds.empty()) return locationID + ":" + station.cameraIds.front();
    }
    return locationID + ":";
  });
}

base::Status StartRecordEvent(const RecordEventStart& start) { return StartRecordEvents({start}).front(); }

std::vector<base::Status> StartRecordEvents(const std::vector<RecordEventStart>& starts) {
  std::vector<base::Status> results(starts.size(), base::Ok());
  std::vector<EventEntry> entries;
  std::vector<Overlapped> overlapped;
  const EventSeams current = currentSeams();
  for (size_t k = 0; k < starts.size(); ++k) {
    const RecordEventStart& start = starts[k];
    const std::string key = getEventKey(start.locationID, start.cameraID);
    const std::string camera = start.cameraID.empty() ? key.substr(start.locationID.size() + 1) : start.cameraID;
    const CaptureFacts facts = current.captureFacts ? current.captureFacts(camera) : CaptureFacts{};
    if (!facts.capturing) {
      results[k] = base::Failf("camera {} is not active (continuous recording is off)", camera);
    } else if (!facts.healthy) {
      results[k] = base::Failf("camera {} is unhealthy, please check connection", camera);
    } else {
      entries.push_back({k, key, newEvent(start, camera, facts)});
    }
  }
  if (entries.empty()) return results;
  {
    std::lock_guard lock(activeEventsMu);
    // Checked under the table's lock, which the end of the process takes
    // after it began stopping: no event starts that it would not end.
    if (app::Stopping()) {
      for (const EventEntry& entry : entries) results[entry.index] = base::Fail(app::kServiceStopping);
      return results;
    }
    for (const EventEntry& entry : entries) {
      if (auto it = activeEvents.find(entry.key); it != activeEvents.end()) {
        log().Info().Str("key", entry.key).Str("proofID", it->second.event->proofId).Msg(
            "[event] Finalizing overlapped event");
        const base::Time end = base::Now();
        overlapped.push_back({takeOut(it, end), end});
      }
      // Never before the end of the event it follows on its camera.
      entry.event->startTime = base::Now();
      RunningEvent running{entry.event, {}};
      if (entry.event->maxMinutes > 0) {
        running.timer = armTimeLimit(entry.event, entry.event->maxMinutes, current.minute * entry.event->maxMinutes);
      }
      activeEvents[entry.key] = std::move(running);
      EnterRecordingJob(entry.event);
    }
  }
  // The new jobs and the overlapped events' ends reach the disk together,
  // before any is sent, and only while the journal keeps its reserve for
  // the ends of the orders already running. Jobs that cannot be stored are
  // taken back unsent: the packer must not be told to pack an order that a
  // restart would lose. The overlapped ends are then stored from the
  // reserve.
  if (auto stored = persistRecordingStarts(); !stored) {
    takeBack(entries);
    for (const EventEntry& entry : entries) results[entry.index] = std::unexpected(stored.error());
    // The overlapped events ended all the same, as a refused order ends them.
    for (auto& [event, end] : overlapped) extractAfter(std::move(event), end, 0);
    return results;
  }
  for (const EventEntry& entry : entries) SendJob(entry.event->proofId);
  if (!overlapped.empty()) {
    const int64_t delay = overlapDelaySeconds();
    for (auto& [event, end] : overlapped) extractAfter(std::move(event), end, delay);
  }
  return results;
}

base::Status StopLocationEventWithBuffer(const std::string& locationID, int64_t bufferSeconds) {
  std::vector<std::shared_ptr<models::ActiveEvent>> stopped;
  const base::Time now = base::Now();
  {
    std::lock_guard lock(activeEventsMu);
    for (auto it = activeEvents.begin(); it != activeEvents.end();) {
      auto next = std::next(it);
      if (it->second.event->locationId == locationID) stopped.push_back(takeOut(it, now));
      it = next;
    }
  }
  if (stopped.empty()) return base::Failf("no active event found for location: {}", locationID);
  // The end times are on the disk before the end sound tells the packer.
  // Ends that cannot be stored, not even in the journal's reserve, are
  // neither sounded nor sent: they stay in memory, the cuts go on, and the
  // jobs are sent once a later commit stores them.
  const base::Status stored = persistJobs();
  if (!stored) {
    log().Error().Err(stored.error()).Str("locationID", locationID).Msg("[event] Ends of the station not stored yet");
  }
  playEndSound(locationID, stored.has_value());
  for (auto& event : stopped) extractAfter(std::move(event), now, bufferSeconds);
  return base::Ok();
}

base::Status EndCameraEvent(const std::string& locationID, const std::string& cameraID) {
  const std::string key = getEventKey(locationID, cameraID);
  std::shared_ptr<models::ActiveEvent> ended;
  const base::Time now = base::Now();
  int64_t delay = 0;
  {
    std::lock_guard lock(activeEventsMu);
    auto it = activeEvents.find(key);
    if (it == activeEvents.end()) return base::Failf("no active event found for camera: {}", key);
    ended = takeOut(it, now);
    delay = overlapDelaySeconds();
  }
  extractAfter(std::move(ended), now, delay);
  return base::Ok();
}

base::Status StopLocationEventByEvent(const std::shared_ptr<models::ActiveEvent>& event, base::Time endTime) {
  {
    std::lock_guard lock(activeEventsMu);
    auto it = activeEvents.find(getEventKey(event->locationId, event->cameraId));
    if (it == activeEvents.end() || it->second.event != event) {
      return base::Failf("event {} is not active or already stopped", event->proofId);
    }
    it->second.timer.Stop();
    activeEvents.erase(it);
  }
  setEndTime(*event, endTime);
  extractAfter(event, endTime, 0);
  return base::Ok();
}

void EndAllEventsBeforeExit() {
  std::vector<std::shared_ptr<models::ActiveEvent>> ended;
  const base::Time now = base::Now();
  {
    std::lock_guard lock(activeEventsMu);
    while (!activeEvents.empty()) ended.push_back(takeOut(activeEvents.begin(), now));
  }
  for (const auto& event : ended) {
    log().Info().Str("proofID", event->proofId).Msg("[event] Recording ended before the service stops");
    UpdateJobStatus(event->proofId, std::string(models::kJobExtracting), 0, "");
  }
  (void)persistJobs();
}

void RefreshActiveEventTimers() {
  const int64_t maxMinutes =
      store::Read([](const store::Config& config) { return config.Settings.maxEventDuration; });
  const EventSeams current = currentSeams();
  std::lock_guard lock(activeEventsMu);
  const base::Time now = base::Now();
  for (auto& [key, running] : activeEvents) {
    running.timer.Stop();
    base::Time start;
    ChangeJob(*running.event, [&](models::ActiveEvent& job) {
      job.maxMinutes = maxMinutes > 0 ? maxMinutes : 0;
      start = job.startTime;
    });
    if (maxMinutes <= 0) continue;
    const std::chrono::nanoseconds left = current.minute * maxMinutes - (now - start);
    if (left.count() > 0) {
      running.timer = armTimeLimit(running.event, maxMinutes, left);
      continue;
    }
    log().Info().Str("proofID", running.event->proofId).Int("maxMin", maxMinutes).Msg(
        "[event] MaxEventDuration updated and reached, auto-stopping event");
    app::Go([event = running.event] { (void)StopLocationEventByEvent(event, base::Now()); });
  }
}

bool IsCodeRecording(const std::string& locationID, const std::string& code) {
  std::lock_guard lock(activeEventsMu);
  for (const auto& [key, running] : activeEvents) {
    if (running.event->locationId == locationID && running.event->code == code) return true;
  }
  return false;
}

std::vector<models::ActiveEvent> ListActiveEvents() {
  std::vector<std::shared_ptr<models::ActiveEvent>> running;
  {
    std::lock_guard lock(activeEventsMu);
    for (const auto& [key, entry] : activeEvents) running.push_back(entry.event);
  }
  std::vector<models::ActiveEvent> copies;
  copies.reserve(running.size());
  for (const auto& event : running) copies.push_back(CopyOf(*event));
  return copies;
}

}  // namespace jobs
