#pragma once

// The video module: the transcoder and editor of proof videos
// (transcoder.h, video_edit.h), the video job routes and the manual
// recording routes (routes.h; rows of the module's route table).

namespace video {

// Registers the module's routes and gives the job registries the
// transcoder's cancel and re-queue. Called by the camera module's start-up
// before the recovery of interrupted jobs.
void Init();
// Kills the running transcode's work (its job keeps its status for the
// next start's recovery). Called by the camera module's Stop.
void Stop();

}  // namespace video
