#pragma once

// The download of a proof video's source from its signed link.

#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace video {

// GETs the link (http or https, redirects included) into the target, which
// is created or emptied first, reporting each read as a whole percent of the
// Content-Length when the reply has one. A reply other than 200 fails with
// "bad status: 404 Not Found"; a transfer slower than the timings' low-speed
// limit, and a stop request, end it. The link's query (its signature) is
// left out of the errors. A partial target is left to the caller.
base::Status downloadFile(std::stop_token stop, const std::string& url, const std::string& target,
                          const std::function<void(int percent)>& onPercent);

}  // namespace video
