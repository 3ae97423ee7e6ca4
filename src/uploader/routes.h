#pragma once

#include <string>

#include "net/http.h"

namespace uploader {

// Inside the module: the routes Init registers.
void uploadHandler(net::ResponseWriter& w, net::Request& r);
void getMD5Handler(net::ResponseWriter& w, net::Request& r);

// Whether a route may read the file: it lies inside the storage folder or
// the capture history.
bool isServableFile(const std::string& path);

}  // namespace uploader
