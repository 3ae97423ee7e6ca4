#pragma once

// The print spooler's routes under /api/printer/.

#include <cstddef>

#include "net/http.h"

namespace printer {

// Labels are small; a body beyond this is refused before it is decoded.
inline constexpr size_t kMaxRequestBody = 32 * 1024 * 1024;

void listPrintersHandler(net::ResponseWriter& w, net::Request& r);
void printHandler(net::ResponseWriter& w, net::Request& r);
void queueListHandler(net::ResponseWriter& w, net::Request& r);
void jobStreamHandler(net::ResponseWriter& w, net::Request& r);
// POST prints a batch, GET tells its state, DELETE cancels what still waits.
void batchHandler(net::ResponseWriter& w, net::Request& r);
void clearQueueHandler(net::ResponseWriter& w, net::Request& r);
void testPrintHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace printer
