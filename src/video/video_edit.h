#pragma once

// The edit of a proof video (edit_command.h): picks the inputs, runs
// FFmpeg and records the outcome in the proof's transcode job.

#include <stop_token>
#include <string>

namespace video {

// Runs the edit of the job's edit parameters in the transcoder's worker:
// "TRANSCODING" while FFmpeg runs, then "SUCCESS" with the output as the
// job's file, or "ERROR" ("main video file not found locally", "could not
// determine output path", "edit failed: ..."). A stopped pass changes no
// status; a hardware encoder's failure queues the proof again for libx264.
void runVideoEdit(std::stop_token stop, const std::string& proofId);

}  // namespace video
