#pragma once

#include <string>
#include <string_view>

#include "i18n/i18n.h"
#include "net/http.h"

namespace camera {

// Puts the camera module's routes and static file trees on the process-wide
// router. Called once by Init, after the store is loaded and before the
// loopback server starts.
void registerHandlers();

// The refusal with a translated error code: HTTP 400 whatever the code, the
// code as "code" and as "message" the code's text in the request's "lang"
// (else the default language) followed by " Gợi ý: " and its suggestion
// when it has one. The request may be absent.
void ResponseJSONError(net::ResponseWriter& w, const net::Request* r, std::string_view code,
                       const i18n::Params& params = {});
inline void ResponseJSONError(net::ResponseWriter& w, const net::Request& r, std::string_view code,
                              const i18n::Params& params = {}) {
  ResponseJSONError(w, &r, code, params);
}

// The code's message in the language, followed by " Gợi ý: " and the
// suggestion when withSuggestion is set and there is one.
std::string translatedText(std::string_view language, std::string_view code, const i18n::Params& params,
                           bool withSuggestion);

}  // namespace camera
