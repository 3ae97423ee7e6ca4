#pragma once

// The route handlers of the camera module, put on the router by
// registerHandlers (route_table.cpp).

#include <chrono>

#include "net/http.h"

namespace camera {

// Cameras (camera_routes.cpp, camera_deletion.cpp, camera_health_check.cpp).
void listCamerasHandler(net::ResponseWriter& w, net::Request& r);
void saveCameraHandler(net::ResponseWriter& w, net::Request& r);
void bulkSaveCameraHandler(net::ResponseWriter& w, net::Request& r);
void deleteCameraHandler(net::ResponseWriter& w, net::Request& r);
void cameraHealthHandler(net::ResponseWriter& w, net::Request& r);

// Camera probes and previews (camera_previews.cpp, camera_probes.cpp).
void listWebcamsAPIHandler(net::ResponseWriter& w, net::Request& r);
void cameraThumbnailHandler(net::ResponseWriter& w, net::Request& r);
void cameraGOPHandler(net::ResponseWriter& w, net::Request& r);
void cameraAudioProbeHandler(net::ResponseWriter& w, net::Request& r);
void listQRResolutionOptionsHandler(net::ResponseWriter& w, net::Request& r);

// Stations (station_routes.cpp, station_save.cpp, station_activation.cpp).
void listLocationsHandler(net::ResponseWriter& w, net::Request& r);
void saveLocationHandler(net::ResponseWriter& w, net::Request& r);
void reorderLocationsHandler(net::ResponseWriter& w, net::Request& r);
void deleteLocationHandler(net::ResponseWriter& w, net::Request& r);
void activeLocationHandler(net::ResponseWriter& w, net::Request& r);
void inactiveLocationHandler(net::ResponseWriter& w, net::Request& r);

// Settings and system information (settings_routes.cpp, system_routes.cpp).
void configSettingsHandler(net::ResponseWriter& w, net::Request& r);
void systemHardwareHandler(net::ResponseWriter& w, net::Request& r);
void gpuInfoHandler(net::ResponseWriter& w, net::Request& r);
void gpuProbeHandler(net::ResponseWriter& w, net::Request& r);
void systemLogHandler(net::ResponseWriter& w, net::Request& r);

// How long after a save of an RTSP camera with a new main stream its
// key-frame interval is measured (2 seconds; tests shorten it).
void SetKeyFrameMeasureDelay(std::chrono::milliseconds delay);
// How long the webcam list waits at most for the webcam worker and its
// device listing (35 seconds; tests shorten it).
void SetWebcamListDeadline(std::chrono::milliseconds deadline);

}  // namespace camera
