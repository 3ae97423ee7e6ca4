#pragma once

// A route's refusal carried as a value until it is answered: a plain error
// with its status, or a translated code answered through ResponseJSONError.

#include <string>
#include <utility>

#include "api/api.h"
#include "app/stopping.h"
#include "camera/route_table.h"
#include "i18n/i18n.h"
#include "net/http.h"

namespace camera {

struct Refusal {
  int status = 400;
  std::string message;
  std::string code;  // set: translated through ResponseJSONError (always 400)
  i18n::Params params;
};

inline Refusal plainRefusal(int status, std::string message) { return Refusal{status, std::move(message), "", {}}; }
inline Refusal translatedRefusal(std::string code, i18n::Params params = {}) {
  return Refusal{400, "", std::move(code), std::move(params)};
}

// The service began to stop while the route waited (a probe, a bring-up):
// whatever the wait gave says nothing.
inline Refusal stoppingRefusal() { return plainRefusal(503, app::kServiceStopping); }

inline void answer(net::ResponseWriter& w, const net::Request& r, const Refusal& refusal) {
  if (!refusal.code.empty()) {
    ResponseJSONError(w, r, refusal.code, refusal.params);
  } else {
    api::Error(w, refusal.status, refusal.message);
  }
}

}  // namespace camera
