#pragma once

// The reply envelope of every route of the local service, request binding and
// route registration. Streams, logs, images and media files are written
// without the envelope by their own routes.

#include <optional>
#include <string>
#include <string_view>

#include "api/fields.h"
#include "api/json.h"
#include "base/error.h"
#include "net/http.h"
#include "net/router.h"

namespace api {

struct ApiResponse {
  std::string code;                    // "SUCCESS", "ERROR" or a translated error code
  Json data;                           // null when there is none
  std::optional<std::string> message;  // the error text; null on success

  static constexpr auto jsonFields() {
    return std::tuple{field("code", &ApiResponse::code), field("data", &ApiResponse::data),
                      field("message", &ApiResponse::message)};
  }
};

// Registers the handler on the process-wide router under "/" + path
// ("api/auth/session" serves "/api/auth/session"), with what the route asks
// of the server.
void HandleFunc(std::string_view path, net::Handler handler, net::RouteOptions options = {});

// Writes an already encoded reply and its line feed (or, when encoding
// failed, logs the error and sends the headers with status 500 and no body).
void WriteEncodedJSON(net::ResponseWriter& w, int status, base::Result<std::string> encoded);

// The text of a reply being made: a buffer of the calling thread, empty,
// kept from one reply to the next so that its room is there already.
std::string& ReplyBuffer();
// Sends the reply in the buffer with its line feed, then empties the buffer.
void WriteReplyBuffer(net::ResponseWriter& w, int status);
// The reply that replaces a value that could not be encoded.
void WriteEncodeFailure(net::ResponseWriter& w, int status, const base::Error& error);

// The value as JSON and a line feed, Content-Type "application/json",
// status 200. The value is encoded in full before anything is sent.
template <class T>
void ResponseJSON(net::ResponseWriter& w, const T& value) {
  std::string& body = ReplyBuffer();
  if (auto written = AppendJSON(body, value); !written) return WriteEncodeFailure(w, 200, written.error());
  WriteReplyBuffer(w, 200);
}

// {"code":"SUCCESS","data":<data>,"message":null}, the data written
// straight into the reply's text.
template <class T>
void Success(net::ResponseWriter& w, const T& data) {
  std::string& body = ReplyBuffer();
  body += R"({"code":"SUCCESS","data":)";
  if (auto written = AppendJSON(body, data); !written) return WriteEncodeFailure(w, 200, written.error());
  body += R"(,"message":null})";
  WriteReplyBuffer(w, 200);
}
inline void Success(net::ResponseWriter& w) { Success(w, nullptr); }

// The failure envelope with the given status: code "ERROR" when code is
// empty, the data (null when none) and the error's text as message (null
// when no error is given).
void ErrorWithData(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   const base::Error* error);
void ErrorWithData(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   const base::Error& error);
void ErrorWithData(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   std::optional<std::string> message = std::nullopt);

// ErrorWithData with code "ERROR" and no data.
void Error(net::ResponseWriter& w, int status, const base::Error& error);
void Error(net::ResponseWriter& w, int status, const base::Error* error);
void Error(net::ResponseWriter& w, int status, std::string_view message);

// Reads the first JSON value of the request body strictly into the target.
// The caller chooses the reply to a failure (as a rule Error with 400).
template <class T>
base::Status BindJSON(net::Request& r, T& target) {
  const std::string& body = r.body();
  if (const base::Status& readError = r.bodyError(); !readError) return readError;
  return DecodeStrict(body, target);
}

}  // namespace api
