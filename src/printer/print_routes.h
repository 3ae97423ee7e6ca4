#pragma once

// The print spooler's routes under /api/printer/.

#include <chrono>
#include <cstddef>

#include "net/http.h"

namespace printer {

// Labels are small; a body beyond this is refused before it is decoded.
inline constexpr size_t kMaxRequestBody = 32 * 1024 * 1024;

// What the bodies of the print and batch routes may hold in memory at once
// (body_budget.h): bodies beyond kSmallPrintBody together two of the
// largest, all bodies together kAllPrintBodies. A large body beyond is
// answered 503 before it is read.
inline constexpr size_t kSmallPrintBody = 1024 * 1024;
inline constexpr size_t kLargePrintBodies = 2 * kMaxRequestBody;
inline constexpr size_t kAllPrintBodies = kLargePrintBodies + 32 * 1024 * 1024;
// A print or batch body holds its share of that room until it has come
// whole, so it must come within this time: a local program sends the
// largest in well under a second, and a client that trickles its body holds
// the room no longer than this.
inline constexpr std::chrono::seconds kPrintBodyTime{60};

void listPrintersHandler(net::ResponseWriter& w, net::Request& r);
void printHandler(net::ResponseWriter& w, net::Request& r);
void queueListHandler(net::ResponseWriter& w, net::Request& r);
void jobStreamHandler(net::ResponseWriter& w, net::Request& r);
// POST prints a batch, GET tells its state, DELETE cancels what still waits.
void batchHandler(net::ResponseWriter& w, net::Request& r);
void clearQueueHandler(net::ResponseWriter& w, net::Request& r);
void testPrintHandler(net::ResponseWriter& w, net::Request& r);

}  // namespace printer
