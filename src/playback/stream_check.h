#pragma once

// /api/stream/check: whether camera sources can be opened, each answered
// "online" with its codec and a still picture, or "offline" with the reason.
//
// Only network camera sources are checked (app::IsNetworkStreamSource): a
// request naming anything else (a path, "file:", "concat:", "pipe:", ...) is
// refused whole before any source is opened. A source is first dialled on
// its port (554 when it names none), then probed with FFmpeg for one frame,
// FFmpeg kept to the network protocols so that a playlist or a redirect
// cannot lead it to a file. RTSP sources get FFmpeg's RTSP options (TCP
// transport), all of them its socket time-out. A source's lookup and dial
// wait without a worker, 10 s at most from when its request came; the probes
// of all requests share a bounded set of workers, served in turns between
// requests. A request that would make too many sources wait for a check is
// answered 503.

#include <string>
#include <string_view>
#include <vector>

#include "api/fields.h"
#include "net/http.h"

namespace playback {

void checkStreamHandler(net::ResponseWriter& w, net::Request& r);

// The "src" value: everything after the first "src=" of the raw query,
// other parameters included, decoded as a query component (the raw text when
// that fails); the ordinary value only when the raw query holds no "src=".
std::string requestedSources(const net::Request& r);

// The "host:port" to dial first, or "" when the source is not dialled.
std::string predialAddress(std::string_view source);

// FFmpeg's arguments (without the program) for the probe of one source.
std::vector<std::string> probeArguments(const std::string& source);

}  // namespace playback
