#pragma once

// The retention clean-up: old jobs are forgotten, old capture history and
// old clips are removed. One pass at the job manager's start, then hourly.

#include <cstdint>

namespace jobs {

// Forgets event jobs "SUCCESS" for more than 1 hour or "ERROR" for more than
// 48 hours after their end, and any other job begun more than 15 days ago;
// transcode jobs ended (or, without an end, begun) more than 12 hours ago.
void cleanupFinishedJobs();

// Removes the camera day and hour folders of the capture history last
// written more than the hours ago, except those an unfinished job may still
// cut from (its span from an hour before its start to an hour after its
// end). Year and month folders stay.
void cleanupRawVideos(int64_t hours);

// Deletes the clips (".mp4" in any letter case) of the storage folder's
// YYYY/MM/DD folders last written more than the days ago. Nothing else in
// the storage folder is touched.
void cleanupLocalClips(int64_t days);

// The settings' retention values as the clean-up uses them: 0 and negative
// values stand for the defaults (1 hour, 45 days).
int64_t rawRetentionHours(int64_t setting);
int64_t clipRetentionDays(int64_t setting);

// One pass: the three steps above with the settings' values.
void runCleanupPass();

}  // namespace jobs
