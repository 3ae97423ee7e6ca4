#include "jobs/event_jobs.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "app/task.h"
#include "jobs/job_file.h"
#include "ws/ws.h"

namespace jobs {

namespace {

// Lock order: the file's save mutex before eventJobsMu; the running-event table's lock
// (held by callers of ChangeJob and EnterJob) before eventJobsMu.
std::shared_mutex eventJobsMu;
std::map<std::string, std::shared_ptr<models::ActiveEvent>> eventJobs;

JobFile<models::ActiveEvent> jobsFile({"jobs", "jobs.json", "jobs.tmp", "jobs.journal"}, eventJobsMu, eventJobs,
                                      kJobsJournalReserve);
// Progress alone is sent at most this often per job.
constexpr auto kProgressBroadcastInterval = std::chrono::seconds(2);
// How often changes that could not be stored are tried again.
constexpr auto kStoreRetryPeriod = std::chrono::seconds(5);

// Jobs whose latest change could not be stored, and so was not sent: each
// is sent, as it is then, once a commit has stored it. After a failed
// commit a retry commits again (a retry that finds nothing left to store
// does nothing). A leaf lock.
std::mutex heldBackMu;
std::set<std::string> heldBack;
app::Timer storeRetry;  // under heldBackMu

void broadcastJob(const models::ActiveEvent& copy) {
  ws::Broadcast(ws::Message{"location/event/job/update", api::ToJSON(copy)});
}

bool isHeldBack(const std::string& proofId) {
  std::lock_guard lock(heldBackMu);
  return heldBack.contains(proofId);
}

// Sends the job unless a change of it waits to be stored: what clients see
// of a job is never ahead of what a restart would find.
void sendStored(const models::ActiveEvent& copy) {
  if (!isHeldBack(copy.proofId)) broadcastJob(copy);
}

void holdBack(const std::string& proofId) {
  std::lock_guard lock(heldBackMu);
  heldBack.insert(proofId);
}

base::Status commitChanges(JournalRoom room = JournalRoom::mayUseReserve);

void sendHeldBack() {
  std::set<std::string> stored;
  {
    std::lock_guard lock(heldBackMu);
    stored.swap(heldBack);
  }
  for (const std::string& proofId : stored) {
    if (auto copy = CopyJob(proofId)) broadcastJob(*copy);
  }
}

void retryLater() {
  std::lock_guard lock(heldBackMu);
  if (!storeRetry.active()) storeRetry = app::After(kStoreRetryPeriod, [] { (void)commitChanges(); });
}

// Commits the marked changes; once they are stored, the jobs held back
// before are sent, and while they cannot be, a retry is armed.
base::Status commitChanges(JournalRoom room) {
  base::Status stored = jobsFile.commit(room);
  if (stored) {
    sendHeldBack();
  } else {
    retryLater();
  }
  return stored;
}

// Stores the changes made so far and sends the job; a job whose change
// cannot be stored is held back.
void storeAndSend(const std::string& proofId, const std::optional<models::ActiveEvent>& copy) {
  if (!commitChanges()) {
    if (copy) holdBack(proofId);
    return;
  }
  if (copy) sendStored(*copy);
}

// Runs set on the job under the write lock, marks it as sent now and returns
// the copy to send; nothing when the registry has no such job.
std::optional<models::ActiveEvent> setAndMarkSent(const std::string& proofId,
                                                  const std::function<void(models::ActiveEvent&)>& set) {
  std::unique_lock lock(eventJobsMu);
  auto it = eventJobs.find(proofId);
  if (it == eventJobs.end()) return std::nullopt;
  models::ActiveEvent& job = *it->second;
  set(job);
  job.LastBroadcastAt = base::Now();
  jobsFile.markChanged(proofId);
  return job;
}

void setFieldAndPublish(const std::string& proofId, const std::function<void(models::ActiveEvent&)>& set) {
  storeAndSend(proofId, setAndMarkSent(proofId, set));
}

void enterJob(std::shared_ptr<models::ActiveEvent> job, bool recordingStart) {
  std::unique_lock lock(eventJobsMu);
  job->LastBroadcastAt = base::Now();
  if (recordingStart) {
    jobsFile.markEntered(job->proofId);
  } else {
    jobsFile.markChanged(job->proofId);
  }
  eventJobs.insert_or_assign(job->proofId, std::move(job));
}

}  // namespace

void AddJob(std::shared_ptr<models::ActiveEvent> job) {
  const std::string proofId = job->proofId;
  EnterJob(std::move(job));
  PublishJob(proofId);
}

void EnterJob(std::shared_ptr<models::ActiveEvent> job) { enterJob(std::move(job), false); }

void EnterRecordingJob(std::shared_ptr<models::ActiveEvent> job) { enterJob(std::move(job), true); }

void PublishJob(const std::string& proofId) {
  if (!commitChanges()) {
    holdBack(proofId);
    return;
  }
  SendJob(proofId);
}

void SendJob(const std::string& proofId) {
  if (auto copy = CopyJob(proofId)) sendStored(*copy);
}

void UpdateJobStatus(const std::string& proofId, const std::string& status, int progress, const std::string& error) {
  std::optional<models::ActiveEvent> toSend;
  bool changed = false;
  {
    std::unique_lock lock(eventJobsMu);
    auto it = eventJobs.find(proofId);
    if (it == eventJobs.end()) return;
    models::ActiveEvent& job = *it->second;
    const base::Time now = base::Now();

    changed = status != job.status || (!error.empty() && error != job.error);
    job.status = status;
    bool send = changed;
    if (progress >= 0) {
      const bool bound = progress == 0 || progress == 100;
      if (progress != job.progress) {
        send = send || bound || now - job.LastBroadcastAt >= kProgressBroadcastInterval;
        changed = changed || bound;
      }
      job.progress = progress;
    }
    if (!error.empty()) job.error = error;
    if (send) {
      job.LastBroadcastAt = now;
      toSend = job;
    }
    jobsFile.markChanged(proofId);
  }
  if (changed && !commitChanges()) {
    holdBack(proofId);
    return;
  }
  if (toSend) sendStored(*toSend);
}

void SetJobFilePath(const std::string& proofId, const std::string& path) {
  setFieldAndPublish(proofId, [&](models::ActiveEvent& job) { job.filePath = path; });
}

void SetJobMetadata(const std::string& proofId, int64_t fileSize, double durationSeconds) {
  setFieldAndPublish(proofId, [&](models::ActiveEvent& job) {
    job.fileSize = fileSize;
    job.duration = durationSeconds;
  });
}

void SetJobXXHash(const std::string& proofId, const std::string& hash) {
  setFieldAndPublish(proofId, [&](models::ActiveEvent& job) {
    job.xxHash = hash;
    job.xxHashAt = base::Now();
  });
}

std::vector<std::shared_ptr<models::ActiveEvent>> GetAllJobs() {
  std::shared_lock lock(eventJobsMu);
  std::vector<std::shared_ptr<models::ActiveEvent>> all;
  all.reserve(eventJobs.size());
  for (const auto& [proofId, job] : eventJobs) all.push_back(job);
  return all;
}

std::shared_ptr<models::ActiveEvent> GetJob(const std::string& proofId) {
  std::shared_lock lock(eventJobsMu);
  auto it = eventJobs.find(proofId);
  return it == eventJobs.end() ? nullptr : it->second;
}

std::vector<models::ActiveEvent> CopyAllJobs() {
  std::shared_lock lock(eventJobsMu);
  std::vector<models::ActiveEvent> all;
  all.reserve(eventJobs.size());
  for (const auto& [proofId, job] : eventJobs) all.push_back(*job);
  return all;
}

std::optional<models::ActiveEvent> CopyJob(const std::string& proofId) {
  std::shared_lock lock(eventJobsMu);
  auto it = eventJobs.find(proofId);
  if (it == eventJobs.end()) return std::nullopt;
  return *it->second;
}

models::ActiveEvent CopyOf(const models::ActiveEvent& job) {
  std::shared_lock lock(eventJobsMu);
  return job;
}

bool HasJobWithCode(const std::string& code) {
  std::shared_lock lock(eventJobsMu);
  for (const auto& [proofId, job] : eventJobs) {
    if (job->code == code) return true;
  }
  return false;
}

void ChangeJob(models::ActiveEvent& job, const std::function<void(models::ActiveEvent&)>& change) {
  std::unique_lock lock(eventJobsMu);
  change(job);
  jobsFile.markChanged(job.proofId);
}

bool ChangeJob(const std::string& proofId, const std::function<void(models::ActiveEvent&)>& change) {
  std::unique_lock lock(eventJobsMu);
  auto it = eventJobs.find(proofId);
  if (it == eventJobs.end()) return false;
  change(*it->second);
  jobsFile.markChanged(proofId);
  return true;
}

void RemoveJobs(const std::vector<std::string>& proofIds) {
  {
    std::unique_lock lock(eventJobsMu);
    for (const auto& proofId : proofIds) {
      if (eventJobs.erase(proofId) > 0) jobsFile.markChanged(proofId);
    }
  }
  (void)commitChanges();
}

void TakeBackRecordingJobs(const std::vector<std::string>& proofIds) {
  {
    std::unique_lock lock(eventJobsMu);
    for (const auto& proofId : proofIds) {
      if (eventJobs.erase(proofId) > 0 && !jobsFile.forgetEntered(proofId)) jobsFile.markChanged(proofId);
    }
  }
  (void)commitChanges();
}

size_t RemoveJobsIf(const std::function<bool(const models::ActiveEvent&)>& remove) {
  size_t removed = 0;
  {
    std::unique_lock lock(eventJobsMu);
    removed = std::erase_if(eventJobs, [&](const auto& entry) {
      if (!remove(*entry.second)) return false;
      jobsFile.markChanged(entry.first);
      return true;
    });
  }
  if (removed > 0) (void)commitChanges();
  return removed;
}

base::Status persistJobs() { return commitChanges(); }

base::Status persistRecordingStarts() { return commitChanges(JournalRoom::keepReserve); }

base::Status checkRoomForRecordingStarts(size_t cameras) {
  // A camera's new job, and the end of its event that the new one overlaps.
  return checkJournalRoom(2 * cameras);
}

JournalRoomHold& JournalRoomHold::operator=(JournalRoomHold&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void JournalRoomHold::release() {
  if (bytes_ > 0) jobsFile.releaseJournalRoom(std::exchange(bytes_, 0));
}

base::Result<JournalRoomHold> HoldJournalRoom(size_t lines) {
  const uint64_t bytes = lines * kJournalLineBytes;
  if (auto held = jobsFile.holdJournalRoom(bytes); !held) return std::unexpected(held.error());
  return JournalRoomHold(bytes);
}

base::Status checkJournalRoom(size_t lines) { return jobsFile.makeJournalRoom(lines * kJournalLineBytes); }

void saveJobs() { jobsFile.save(); }

void flushJobs() { jobsFile.flush(); }

void loadJobs(const std::string& path) {
  std::optional<size_t> count;
  jobsFile.load(path, {}, [&](std::optional<JobFile<models::ActiveEvent>::Registry> loaded) {
    {
      std::lock_guard lock(heldBackMu);
      heldBack.clear();
    }
    std::unique_lock lock(eventJobsMu);
    eventJobs.clear();
    if (!loaded) return;
    eventJobs = std::move(*loaded);
    count = eventJobs.size();
  });
  if (count) log().Info().Uint("count", *count).Msg("[job] Loaded jobs from disk");
}

}  // namespace jobs
