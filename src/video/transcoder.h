#pragma once

// The transcoder: one worker that brings proof videos, one at a time, to
// their target stage: "local" (an H.264 MP4 in the proof's date folder) or
// "cloud" (an H.264 copy uploaded as the proof's video), and runs their
// edits (video_edit.h). Routes, the recovery and retries only queue proof
// ids; the worker reads and changes the jobs of the transcode registry
// (jobs/transcode_jobs.h).
//
// A job that fails on a hardware encoder runs again with libx264 one second
// later, and so does every later pass of that proof in this process. A
// cancelled job's FFmpeg or download is killed and the failure that follows
// is not reported: the job stays "CANCELLED".

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace video {

inline constexpr size_t kTranscodeQueueCapacity = 50;

// Starts the worker on first use (after the one-time hardware probe) and
// queues the proof without waiting. When 50 wait already the proof is
// dropped with an error line, and its job (unless it is the one running or
// it waits in the queue already) ends "ERROR" "transcode queue is full". A
// proof may be queued several times; each occurrence is processed.
void EnqueueTranscode(const std::string& proofId);

// Marks the job "CANCELLED" ("Cancelled by user") unless it ended, sends
// it, writes the registry (always), and kills its work when it runs.
void CancelTranscodeJob(const std::string& proofId);

// "libx264" for a proof in the software-encoder set, else the GPU manager's
// H.264 encoder.
std::string getEncoderForJob(const std::string& proofId);
// Puts the proof into the software-encoder set for the rest of the process.
void markJobSoftwareEncoder(const std::string& proofId);

// One pass of a job (the worker's step; exposed for the module).
void processTranscode(const std::string& proofId);

// Kills the running job's work without marking it (its status stays for
// the recovery of the next start) and lets the worker take no further job.
void stopTranscoder();

// ---- Inside the module (the editor shares them) ----

// Sets the job's status unless its pass was stopped (a cancelled job keeps
// "CANCELLED", a job of a stopping process the status the recovery reads).
void reportStatus(std::stop_token stop, const std::string& proofId, const std::string& status, int progress,
                  int remainingSeconds = 0, const std::string& error = "");
// "ERROR" with progress 0 and the message.
void reportError(std::stop_token stop, const std::string& proofId, const std::string& message);

// After a hardware encoder failed: a warning line, the software encoder for
// the proof, and the proof queued again after the timings' retry delay.
void retryWithSoftwareEncoder(const std::string& proofId, const std::string& failedEncoder, const char* warning);

// Encodes the input to H.264 with the job's encoder (runFFmpegCmd, with
// the GPU manager's hardware decoder when there is a usable one).
base::Status runFFmpegTranscode(std::stop_token stop, const std::string& proofId, const std::string& input,
                                const std::string& output, const std::function<void(int, int)>& onProgress,
                                double durationSeconds);

}  // namespace video
