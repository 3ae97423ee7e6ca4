#pragma once

#include <string>

namespace capture {

// The streaming server knows every camera's live streams by name: the camera
// id (the sub stream, else the main stream; a webcam's UDP stream) and the id
// followed by "_mainstream" (the main stream). These calls keep its list in
// line; each request is limited to 5 seconds and its failure ignored.

// Registers (add) or removes the camera's streams. Callers run it in a task.
void syncGo2rtcStream(const std::string& cameraID, bool add);

// Registers every RTSP camera, and every webcam while the webcam engine is
// "ffmpeg", one task per camera.
void SyncAllGo2rtcStreams();

// The stream source of a webcam captured by FFmpeg: the MPEG-TS stream its
// heavy capture process sends to the camera's UDP port.
std::string WebcamStreamSource(const std::string& cameraID);

}  // namespace capture
