#pragma once

#include <string>

namespace capture {

// The streaming server knows every camera's live streams by name: the camera
// id (the sub stream, else the main stream; a webcam's UDP stream) and the id
// followed by "_mainstream" (the main stream). These calls keep its list in
// line; each request is limited to 5 seconds and its failure ignored.

// Registers (add) or removes the camera's streams, in the calling task.
void syncGo2rtcStream(const std::string& cameraID, bool add);

// Asks for the camera's streams to be registered (add) or removed, in a task.
// The changes of one camera reach the server in the order they were asked
// for, one after the other: a stop's removal never lands after the
// registration of the process that replaced it. Changes waiting behind a slow
// request are folded (a removal drops a waiting registration), so no more
// than two ever wait.
void QueueStreamSync(const std::string& cameraID, bool add);

// Registers every RTSP camera, and every webcam while the webcam engine is
// "ffmpeg", through QueueStreamSync.
void SyncAllGo2rtcStreams();

// The stream source of a webcam captured by FFmpeg: the MPEG-TS stream its
// heavy capture process sends to the camera's UDP port.
std::string WebcamStreamSource(const std::string& cameraID);

}  // namespace capture
