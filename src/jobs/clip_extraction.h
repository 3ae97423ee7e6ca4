#pragma once

// The cut of an ended event's clip from its camera's capture history: the
// segments that overlap the event's window are trimmed with FFmpeg, joined
// without re-encoding, hashed and measured; the clip is recorded on the
// cloud and handed to the compression queue (and from there, in cloud mode,
// to the upload queue). Every step is reported through the event's job.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "models/active_event.h"

namespace jobs {

// Cuts the clip of the event up to the end time and hands it on: waits for
// the capture to write the segment holding the end (JobTimings), reads the
// history, then cuts in its turn. At most three cuts run at once; the
// others wait in line before their first FFmpeg run. Runs in the caller's
// task until the cut is done; the job's status is its outcome.
void extractAndQueueEventClip(std::shared_ptr<models::ActiveEvent> event, base::Time endTime);

// The same, returning at once: the wait for the last segment is a timer and
// the cut runs in its turn in a task of the line of cuts, so that ended
// events waiting for their cuts hold no thread.
void extractEventClipLater(std::shared_ptr<models::ActiveEvent> event, base::Time endTime);

// The start and nominal length of one file of the capture history, read
// from its name (and, for a segment, its four enclosing folders) in local
// time: "rec_MM-SS.ts" (60 s) or "chunk_<start ms>_<sequence>.<ext>" (2 s).
// None for any other name.
struct SegmentTiming {
  base::Time start;
  std::chrono::seconds length;
};
std::optional<SegmentTiming> mediaSegmentTiming(const std::string& path);

// The line of FFmpeg's concat list that names one file, with a quote in the
// path escaped so that the path stays whole.
std::string concatListLine(const std::string& path);

// What the cut learned of a joined clip.
struct ClipFacts {
  int64_t size = 0;
  double duration = 0;  // seconds
  std::string xxHash;   // empty when it could not be computed
};

// Tells the cloud the clip's facts with the capture facts of the job
// (MarkRecorded, a client with a 30-second time-out, the call bounded by
// the deadline).
base::Status markClipRecorded(const models::ActiveEvent& job, const ClipFacts& clip,
                              std::chrono::seconds deadline);

// Where the video the event's camera wrote after the event's start ends:
// the latest end (nominal end or last write, the earlier) of the history
// files that began before `before`, looked for up to the event's time
// limit; none when the camera wrote nothing after the start. For an event
// that the end of the process cut off: its clip ends where its video does,
// however long the service was down.
std::optional<base::Time> historyEndFor(const models::ActiveEvent& event, base::Time before);

// Keep the parts' folder of every cut (hidden beside its clip) for
// inspection until the next start (the configuration file's
// "jobs.keep_extract_dir"; off by default).
void SetKeepExtractionFolder(bool keep);

}  // namespace jobs
