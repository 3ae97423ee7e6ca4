#pragma once

// The route handlers of the video module, rows of its route table
// (video.cpp).

#include "net/http.h"

namespace video {

// Recording and capture by hand (recording_routes.cpp).
void startCameraHandler(net::ResponseWriter& w, net::Request& r);
void stopCameraHandler(net::ResponseWriter& w, net::Request& r);
void listActiveRecordersHandler(net::ResponseWriter& w, net::Request& r);
void listActiveEventsHandler(net::ResponseWriter& w, net::Request& r);
void recordStartHandler(net::ResponseWriter& w, net::Request& r);
void recordStopHandler(net::ResponseWriter& w, net::Request& r);

// Event and transcode jobs of proof videos (job_routes.cpp).
void videoJobHandler(net::ResponseWriter& w, net::Request& r);
void transferToCloudHandler(net::ResponseWriter& w, net::Request& r);
void videoTranscodeHandler(net::ResponseWriter& w, net::Request& r);
void videoCancelHandler(net::ResponseWriter& w, net::Request& r);
void videoRemoveHandler(net::ResponseWriter& w, net::Request& r);
void videoEditHandler(net::ResponseWriter& w, net::Request& r);
void listTranscodeJobsHandler(net::ResponseWriter& w, net::Request& r);
void getTranscodeJobStatusHandler(net::ResponseWriter& w, net::Request& r);
void getVideoURLsHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace video
