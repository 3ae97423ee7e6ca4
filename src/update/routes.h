#pragma once

#include "net/http.h"

namespace update {

// /api/version: the local version, the released one and whether they
// differ (cached for an hour); only the local one with "local=true".
void versionHandler(net::ResponseWriter& w, net::Request& r);

// /api/app/update (POST): a progress-line stream that reads the manifest,
// waits until the system is idle, downloads and checks the archive and
// hands it to the launcher. A second caller joins the running update.
void appUpdateHandler(net::ResponseWriter& w, net::Request& r);

// /api/system/status: the clock report; 503 SYSTEM_TIME_ERROR when skewed.
void systemStatusHandler(net::ResponseWriter& w, net::Request& r);

// /api/app/restart (POST): replies, then restarts the computer.
void appRebootHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace update
