#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace webcam {

// The routes of the worker page: the page itself, its status, the media
// chunk upload and the QR frame upload. All four answer loopback clients only.
void registerWorkerRoutes();

// The host of the remote address ("[::1]:5000", "127.0.0.1:80", or an
// address without port) is a loopback address.
bool isLoopbackRequest(const net::Request& r);
bool isLoopbackAddress(std::string_view remoteAddr);

// Whether the query's "token" is the worker token.
bool hasWorkerToken(const net::Request& r);

// The camera id a worker upload names, trimmed, if it is made of letters,
// digits, "_", "." and "-" only; "" otherwise.
std::string uploadCameraID(const net::Request& r);

// The page template with the token put in (as a JSON string).
std::string workerPage(const std::string& token);

// Route handlers, registered by registerWorkerRoutes.
void webcamWorkerPageHandler(net::ResponseWriter& w, net::Request& r);
void webcamWorkerStatusHandler(net::ResponseWriter& w, net::Request& r);
void webcamChunkHandler(net::ResponseWriter& w, net::Request& r);
void webcamQRFrameHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace webcam
