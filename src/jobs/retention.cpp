/*
 * Removes old state on a schedule: runCleanupPass reads the two retention settings once, then
 * forgets old event and transcode jobs, deletes capture history folders older than the raw cutoff,
 * and deletes old ".mp4" clips from the storage day folders. The history step first builds the set
 * of folders that unfinished jobs may still cut from, so a folder past the cutoff is kept while a
 * job's span, widened by a margin, covers it. Ages come from lstat modification times, so a link
 * is judged by itself and never by its target.
 */
#include "jobs/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "capture/history.h"
#include "jobs/event_jobs.h"
#include "jobs/job_file.h"
#include "jobs/transcode_jobs.h"
#include "media/storage.h"
#include "store/store.h"

namespace jobs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Settings of 0 or below fall back to these two, through rawRetentionHours and clipRetentionDays.
constexpr int64_t kDefaultRawRetentionHours = 1;
constexpr int64_t kDefaultClipRetentionDays = 45;
// SUCCESS and ERROR jobs are aged from their end, any other job from its start; 360 hours is the
// 15 days the header gives.
constexpr auto kSuccessKeptFor = 1h;
constexpr auto kErrorKeptFor = 48h;
constexpr auto kUnfinishedKeptFor = 360h;
constexpr auto kTranscodeKeptFor = 12h;
// History folders this close to an unfinished job's span are kept.
constexpr auto kProtectedMargin = 1h;
// camera / year / month / day: from this depth on, history folders are judged.
constexpr size_t kJudgedDepth = 4;

// The modification time of the entry itself (a link is not followed).
std::optional<base::Time> modifiedAt(const fs::path& path) {
  struct stat info{};
  // A failed lstat, such as for an entry removed meanwhile, gives nullopt, which isOlderThan reads
  // as not old, so the entry stays.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return base::Time::FromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

bool isOlderThan(const fs::path& path, base::Time cutoff) {
  const auto modified = modifiedAt(path);
  return modified && *modified < cutoff;
}

// Every status other than SUCCESS and ERROR counts, so a job still extracting or uploading
// protects its folders too.
bool isUnfinished(const models::ActiveEvent& job) {
  return job.status != models::kJobSuccess && job.status != models::kJobError;
}

// The history folders, relative to the root, that unfinished jobs may still
// cut from: every hour folder of their span and the folders above it.
std::set<fs::path> protectedFolders(const fs::path& root, base::Time now) {
  std::set<fs::path> kept;
  auto protect = [&](const std::string& cameraId, base::Time t) {
    fs::path folder = fs::path(capture::GetCameraStorageDir(cameraId, t)).lexically_relative(root);
    // Every ancestor up to the root is kept: a relative folder "a/b/c/d/e" adds itself, "a/b/c/d",
    // "a/b/c", "a/b" and "a".
    for (; !folder.empty(); folder = folder.parent_path()) kept.insert(folder);
  };
  for (const models::ActiveEvent& job : CopyAllJobs()) {
    if (!isUnfinished(job) || base::IsZero(job.startTime)) continue;
    const base::Time from = job.startTime - kProtectedMargin;
    // A job without an end is taken as running until now.
    const base::Time to = (base::IsZero(job.endTime) ? now : job.endTime) + kProtectedMargin;
    // Hourly steps from `from` can pass `to` inside its last hour, so `to` is protected on its
    // own: from 09:30 to 12:10 gives 09:30, 10:30 and 11:30, and then 12:10 covers the 12 o'clock
    // folder.
    for (base::Time t = from; t <= to; t += 1h) protect(job.cameraId, t);
    protect(job.cameraId, to);
  }
  return kept;
}

size_t depthOf(const fs::path& relative) {
  // Counts path components: "cam/2024/05/07" gives 4.
  return static_cast<size_t>(std::distance(relative.begin(), relative.end()));
}

// The calendar day d days before now, at the same time of day.
base::Time daysBefore(base::Time now, int64_t days) {
  const base::LocalTime local = base::ToLocal(now);
  return base::FromLocal(local.year, local.month, local.day - static_cast<int>(days), local.hour, local.minute,
                         local.second);
}

}  // namespace

int64_t rawRetentionHours(int64_t setting) { return setting > 0 ? setting : kDefaultRawRetentionHours; }
int64_t clipRetentionDays(int64_t setting) { return setting > 0 ? setting : kDefaultClipRetentionDays; }

void cleanupFinishedJobs() {
  const base::Time now = base::Now();
  const size_t events = RemoveJobsIf([now](const models::ActiveEvent& job) {
    if (!base::IsZero(job.endTime)) {
      // A SUCCESS job that ended 61 minutes ago is removed; one that ended 59 minutes ago stays.
      if (job.status == models::kJobSuccess) return now - job.endTime > kSuccessKeptFor;
      if (job.status == models::kJobError) return now - job.endTime > kErrorKeptFor;
    }
    // A SUCCESS or ERROR job with no end time falls through to this test on its start.
    return now - job.startTime > kUnfinishedKeptFor;
  });
  if (events > 0) log().Info().Uint("count", events).Msg("[job] Cleaned up old jobs from manager");

  const size_t transcodes = RemoveTranscodeJobsIf([now](const models::TranscodeJob& job) {
    // A job that never ended is aged from its start.
    const base::Time last = base::IsZero(job.transcodeEndTime) ? job.transcodeStartTime : job.transcodeEndTime;
    return now - last > kTranscodeKeptFor;
  });
  if (transcodes > 0) log().Info().Uint("count", transcodes).Msg("[job] Cleaned up old transcode jobs from manager");
}

void cleanupRawVideos(int64_t hours) {
  const fs::path root = capture::HistoryRoot();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  const base::Time now = base::Now();
  const base::Time cutoff = now - std::chrono::hours(rawRetentionHours(hours));
  const std::set<fs::path> kept = protectedFolders(root, now);

  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // increment(ec) ends the walk at the first error instead of throwing.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Links are skipped and not followed, so the walk and the removal stay inside the root.
    if (it->is_symlink(typeError) || !it->is_directory(typeError)) continue;
    const fs::path relative = it->path().lexically_relative(root);
    // Camera, year and month folders (depth below 4) are never removed; a day folder, or any
    // folder below it, is removed whole once it is old and unprotected.
    if (depthOf(relative) < kJudgedDepth || kept.contains(relative) || !isOlderThan(it->path(), cutoff)) continue;
    log().Info().Str("path", it->path().string()).Msg("[job] Cleaning up old raw video directory");
    // Recursion is turned off before remove_all so the iterator does not step into the folder it
    // has just deleted.
    it.disable_recursion_pending();
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void cleanupLocalClips(int64_t days) {
  const fs::path storage = media::GetStoragePath();
  std::error_code ec;
  if (storage.empty() || !fs::is_directory(storage, ec)) return;
  const base::Time cutoff = daysBefore(base::Now(), clipRetentionDays(days));

  // Only the day folders the cut writes clips into: whatever else the user
  // keeps in the storage folder is theirs.
  for (const fs::path& day : media::StorageDayFolders(storage)) {
    for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (it->is_symlink(typeError) || !it->is_regular_file(typeError)) continue;
      if (!base::ToLower(it->path().filename().string()).ends_with(".mp4")) continue;
      if (!isOlderThan(it->path(), cutoff)) continue;
      log().Info().Str("path", it->path().string()).Msg("[job] Cleaning up old video clip");
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
    // The error is cleared so that a failure in one day folder does not skip the loop over the
    // next.
    ec.clear();
  }
}

void runCleanupPass() {
  log().Info().Msg("[job] Running scheduled cleanup...");
  int64_t days = 0;
  int64_t hours = 0;
  // Both values are copied out in the read, so the three steps below run outside the store's
  // accessor.
  store::Read([&](const store::Config& config) {
    days = config.Settings.localVideoRetentionDays;
    hours = config.Settings.rawVideoRetentionHours;
  });
  cleanupFinishedJobs();
  cleanupRawVideos(hours);
  cleanupLocalClips(days);
}

}  // namespace jobs
