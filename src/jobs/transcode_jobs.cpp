/*
 * Keeps the registry of transcode jobs, keyed by proof id, under a shared mutex, and mirrors it to
 * disk through a JobFile with a snapshot, a temp file and a journal. A change marks the job's id
 * under the exclusive lock; where a commit follows, it runs after the lock is released. Job
 * updates and removals go out over the websocket, and UpdateTranscodeJobStatus limits progress
 * broadcasts to one every two seconds, except at 0, at 100 and on a status or error change.
 * Readers get either shared pointers to the live jobs, with their links refreshed through a hook,
 * or copies. Both are sorted by newest update first. ChangeTranscodeJob and
 * ChangeOrEnterTranscodeJob only mark their change, and the caller commits it with
 * persistTranscodeJobs.
 */
#include "jobs/transcode_jobs.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "jobs/hooks.h"
#include "jobs/job_file.h"
#include "ws/ws.h"

namespace jobs {

namespace {

// Lock order: the file's save mutex before transcodeJobsMu.
std::shared_mutex transcodeJobsMu;
// Jobs are shared pointers, so a broadcast or a hook still holding one keeps it alive after it is
// erased here.
std::map<std::string, std::shared_ptr<models::TranscodeJob>> transcodeJobs;

// Bound to the same mutex and map; every markChanged in this file is made under transcodeJobsMu,
// and every commit after it is released, which keeps the lock order above.
JobFile<models::TranscodeJob> transcodeJobsFile(
    {"transcode jobs", "transcode_jobs.json", "transcode_jobs.tmp", "transcode_jobs.journal"}, transcodeJobsMu,
    transcodeJobs);
constexpr auto kProgressBroadcastInterval = std::chrono::seconds(2);

struct ProofIdMessage {
  std::string proofId;
  static constexpr auto jsonFields() { return std::tuple{api::field("proofId", &ProofIdMessage::proofId)}; }
};

// These statuses stamp the end time and the duration and zero the remaining seconds, but only on
// the update that first sets them.
bool endsJob(const std::string& status) {
  return status == models::kTranscodeSuccess || status == models::kTranscodeError ||
         status == models::kTranscodeUploaded || status == models::kTranscodeTranscoded;
}

void refreshLinks(const std::string& proofId) {
  if (TranscodeLinksHook) TranscodeLinksHook(proofId);
}

}  // namespace

void AddTranscodeJob(std::shared_ptr<models::TranscodeJob> job) {
  {
    std::unique_lock lock(transcodeJobsMu);
    const base::Time now = base::Now();
    // Stamped as just broadcast, because it is broadcast below; the next progress-only broadcast
    // waits at least two seconds.
    job->LastBroadcastAt = now;
    job->updatedAt = now;
    transcodeJobsFile.markChanged(job->proofId);
    transcodeJobs.insert_or_assign(job->proofId, job);
  }
  (void)transcodeJobsFile.commit();
  broadcastTranscodeJobUpdate(job);
}

void UpdateTranscodeJobStatus(const std::string& proofId, const std::string& status, int progress, int remainingSeconds,
                              const std::string& error, std::stop_token stop) {
  std::shared_ptr<models::TranscodeJob> toSend;
  bool changed = false;
  {
    std::unique_lock lock(transcodeJobsMu);
    // An update from a stopped task is dropped whole: nothing is marked, committed or sent.
    if (stop.stop_requested()) return;
    auto it = transcodeJobs.find(proofId);
    if (it == transcodeJobs.end()) return;
    models::TranscodeJob& job = *it->second;
    const base::Time now = base::Now();

    // A new error text counts as a change even when the status is the same; an empty error leaves
    // the old text in place.
    changed = status != job.transcodeStatus || (!error.empty() && error != job.transcodeError);
    if (changed && endsJob(status)) {
      job.transcodeEndTime = now;
      if (!base::IsZero(job.transcodeStartTime)) {
        job.transcodeDuration = std::chrono::duration<double>(now - job.transcodeStartTime).count();
      }
      job.remainingSeconds = 0;
    }
    job.transcodeStatus = status;
    bool send = changed;
    // A negative progress leaves both the progress and the remaining time unchanged.
    if (progress >= 0) {
      const bool bound = progress == 0 || progress == 100;
      if (progress != job.transcodeProgress || remainingSeconds != job.remainingSeconds) {
        // Progress going from 40 to 41 one second after the last broadcast is stored but not sent;
        // reaching 100 is sent at once.
        send = send || bound || now - job.LastBroadcastAt >= kProgressBroadcastInterval;
      }
      // Only a status or error change, or a first arrival at 0 or 100, commits to disk; other
      // progress is marked and written by a later commit.
      if (bound && progress != job.transcodeProgress) changed = true;
      job.transcodeProgress = progress;
      job.remainingSeconds = remainingSeconds;
    }
    if (!error.empty()) job.transcodeError = error;
    if (send) {
      job.LastBroadcastAt = now;
      // updatedAt moves only on a broadcast, so the sort order follows what clients last received.
      job.updatedAt = now;
      toSend = it->second;
    }
    transcodeJobsFile.markChanged(proofId);
  }
  if (changed) (void)transcodeJobsFile.commit();
  if (toSend) broadcastTranscodeJobUpdate(toSend);
}

std::vector<std::shared_ptr<models::TranscodeJob>> GetAllTranscodeJobs() {
  std::vector<std::shared_ptr<models::TranscodeJob>> all;
  {
    std::shared_lock lock(transcodeJobsMu);
    all.reserve(transcodeJobs.size());
    for (const auto& [proofId, job] : transcodeJobs) all.push_back(job);
    // Sorted under the lock because the comparator reads updatedAt on the live objects;
    // stable_sort keeps proof-id order for equal times.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->updatedAt > b->updatedAt; });
  }
  // The links hook runs once per job, after the lock is released.
  for (const auto& job : all) refreshLinks(job->proofId);
  return all;
}

std::shared_ptr<models::TranscodeJob> GetTranscodeJob(const std::string& proofId) {
  std::shared_ptr<models::TranscodeJob> job;
  {
    std::shared_lock lock(transcodeJobsMu);
    auto it = transcodeJobs.find(proofId);
    if (it == transcodeJobs.end()) return nullptr;
    job = it->second;
  }
  refreshLinks(proofId);
  return job;
}

std::vector<models::TranscodeJob> CopyAllTranscodeJobs() {
  std::shared_lock lock(transcodeJobsMu);
  std::vector<models::TranscodeJob> all;
  all.reserve(transcodeJobs.size());
  for (const auto& [proofId, job] : transcodeJobs) all.push_back(*job);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; });
  return all;
}

std::optional<models::TranscodeJob> CopyTranscodeJob(const std::string& proofId) {
  std::shared_lock lock(transcodeJobsMu);
  auto it = transcodeJobs.find(proofId);
  if (it == transcodeJobs.end()) return std::nullopt;
  return *it->second;
}

// Returns false for an unknown id. The change runs under the exclusive lock, so it must not call
// anything here that takes transcodeJobsMu.
bool ChangeTranscodeJob(const std::string& proofId, const std::function<void(models::TranscodeJob&)>& change) {
  std::unique_lock lock(transcodeJobsMu);
  auto it = transcodeJobs.find(proofId);
  if (it == transcodeJobs.end()) return false;
  change(*it->second);
  transcodeJobsFile.markChanged(proofId);
  return true;
}

void ChangeOrEnterTranscodeJob(std::shared_ptr<models::TranscodeJob> fresh,
                               const std::function<void(models::TranscodeJob& job, bool entered)>& change) {
  std::unique_lock lock(transcodeJobsMu);
  // try_emplace keeps an existing job; `fresh` is stored only for a new id, and `entered` tells
  // the change which case it got.
  auto [it, entered] = transcodeJobs.try_emplace(fresh->proofId, fresh);
  transcodeJobsFile.markChanged(fresh->proofId);
  change(*it->second, entered);
}

void RemoveTranscodeJob(const std::string& proofId) {
  // The cancel hook runs before the entry is erased and before the removal is committed.
  if (TranscodeCancelHook) TranscodeCancelHook(proofId);
  {
    std::unique_lock lock(transcodeJobsMu);
    if (transcodeJobs.erase(proofId) > 0) transcodeJobsFile.markChanged(proofId);
  }
  (void)transcodeJobsFile.commit();
  ws::Broadcast(ws::Message{"video/transcode/job/remove", api::ToJSON(ProofIdMessage{proofId})});
}

size_t RemoveTranscodeJobsIf(const std::function<bool(const models::TranscodeJob&)>& remove) {
  size_t removed = 0;
  {
    std::unique_lock lock(transcodeJobsMu);
    // The predicate runs under the exclusive lock, so it must not call back into this registry.
    removed = std::erase_if(transcodeJobs, [&](const auto& entry) {
      if (!remove(*entry.second)) return false;
      transcodeJobsFile.markChanged(entry.first);
      return true;
    });
  }
  if (removed > 0) (void)transcodeJobsFile.commit();
  return removed;
}

void broadcastTranscodeJobUpdate(const std::shared_ptr<models::TranscodeJob>& job) {
  if (!job) return;
  refreshLinks(job->proofId);
  api::Json value;
  {
    std::shared_lock lock(transcodeJobsMu);
    // Serialized under the shared lock because updaters write the same object under the exclusive
    // one.
    value = api::ToJSON(*job);
  }
  ws::Broadcast(ws::Message{"video/transcode/job/update", std::move(value)});
}

void persistTranscodeJobs() { (void)transcodeJobsFile.commit(); }

void saveTranscodeJobs() { transcodeJobsFile.save(); }

void flushTranscodeJobs() { transcodeJobsFile.flush(); }

void loadTranscodeJobs(const std::string& path) {
  const auto neverSent = [](models::TranscodeJob& job) {
    // Jobs loaded without updatedAt sort by their start time.
    if (base::IsZero(job.updatedAt)) job.updatedAt = job.transcodeStartTime;
  };
  transcodeJobsFile.load(path, neverSent,
                         [](std::optional<JobFile<models::TranscodeJob>::Registry> loaded) {
                           std::unique_lock lock(transcodeJobsMu);
                           transcodeJobs.clear();
                           if (loaded) transcodeJobs = std::move(*loaded);
                         });
}

}  // namespace jobs
