#pragma once

// What the video routes reach above them. Written once during start-up,
// before the routes are registered, then only read.

#include <functional>
#include <string_view>

#include "i18n/i18n.h"
#include "net/http.h"

namespace video {

// Answers a refusal with a translated error code: HTTP 400, the code, and its
// text in the request's language with its suggestion (the camera module's
// ResponseJSONError). Installed by camera's Init; called by the manual
// recording routes in the request's task, with no lock held. Unset, the code
// alone is answered as the message.
inline std::function<void(net::ResponseWriter& w, const net::Request& r, std::string_view code,
                          const i18n::Params& params)>
    TranslatedErrorHook;

}  // namespace video
