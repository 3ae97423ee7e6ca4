#include "api/api.h"

#include <utility>

#include "app/log.h"
#include "net/router.h"

namespace api {

namespace {

void writeEnvelope(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   std::optional<std::string> message) {
  const ApiResponse reply{code.empty() ? std::string("ERROR") : std::string(code), std::move(data),
                          std::move(message)};
  WriteEncodedJSON(w, status, TryEncodeJSON(reply));
}

}  // namespace

void HandleFunc(std::string_view path, net::Handler handler, net::RouteOptions options) {
  net::DefaultRouter().Handle("/" + std::string(path), std::move(handler), options);
}

void WriteEncodedJSON(net::ResponseWriter& w, int status, const base::Result<std::string>& encoded) {
  w.Header().Set("Content-Type", "application/json");
  if (!encoded) {
    // A reply that cannot be written must not pass for a success with an
    // empty body.
    app::Log().Error().Err(encoded.error()).Msg("[api] encode JSON reply");
    w.WriteHeader(status == 200 ? 500 : status);
    return;
  }
  w.WriteHeader(status);
  // A client that has gone away is not told anything.
  w.Write(*encoded + "\n");
}

void Success(net::ResponseWriter& w, Json data) {
  ResponseJSON(w, ApiResponse{"SUCCESS", std::move(data), std::nullopt});
}

void ErrorWithData(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   const base::Error* error) {
  writeEnvelope(w, status, code, std::move(data),
                error != nullptr ? std::optional<std::string>(error->message()) : std::nullopt);
}

void ErrorWithData(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   const base::Error& error) {
  writeEnvelope(w, status, code, std::move(data), error.message());
}

void ErrorWithData(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   std::optional<std::string> message) {
  writeEnvelope(w, status, code, std::move(data), std::move(message));
}

void Error(net::ResponseWriter& w, int status, const base::Error& error) {
  ErrorWithData(w, status, "ERROR", nullptr, error);
}

void Error(net::ResponseWriter& w, int status, const base::Error* error) {
  ErrorWithData(w, status, "ERROR", nullptr, error);
}

void Error(net::ResponseWriter& w, int status, std::string_view message) {
  ErrorWithData(w, status, "ERROR", nullptr, std::optional<std::string>(message));
}

}  // namespace api
