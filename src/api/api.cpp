/*
 * Sends the service's JSON replies through one buffer per thread: encoders append the reply text
 * to ReplyBuffer, WriteReplyBuffer sends it with its headers and empties it, and
 * WriteEncodeFailure empties it and sends only headers. Every ErrorWithData and Error overload
 * builds the failure envelope through writeEnvelope and differs only in where the message comes
 * from.
 */
#include "api/api.h"

#include <utility>

#include "app/log.h"
#include "net/router.h"

namespace api {

namespace {

void writeEnvelope(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   std::optional<std::string> message) {
  // An empty code becomes "ERROR", so the envelope never carries an empty code.
  const ApiResponse reply{code.empty() ? std::string("ERROR") : std::string(code), std::move(data),
                          std::move(message)};
  // A failure keeps the caller's status unless it is 200, which becomes 500.
  if (auto written = AppendJSON(ReplyBuffer(), reply); !written) return WriteEncodeFailure(w, status, written.error());
  WriteReplyBuffer(w, status);
}

}  // namespace

void HandleFunc(std::string_view path, net::Handler handler, net::RouteOptions options) {
  net::DefaultRouter().Handle("/" + std::string(path), std::move(handler), options);
}

void WriteEncodedJSON(net::ResponseWriter& w, int status, base::Result<std::string> encoded) {
  if (!encoded) return WriteEncodeFailure(w, status, encoded.error());
  // Replaces whatever the buffer held with the encoded text.
  ReplyBuffer() = std::move(*encoded);
  WriteReplyBuffer(w, status);
}

std::string& ReplyBuffer() {
  // Per thread, so handlers on different threads never write into each other's reply; clear()
  // keeps its capacity for the next reply.
  thread_local std::string buffer;
  return buffer;
}

void WriteReplyBuffer(net::ResponseWriter& w, int status) {
  std::string& body = ReplyBuffer();
  // The line feed is part of the body and counted in Content-Length.
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  // The whole reply is known: it goes out in one piece with its length.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // A client that has gone away is not told anything.
  w.Write(body);
  // Emptied so the next reply on this thread starts from nothing.
  body.clear();
}

void WriteEncodeFailure(net::ResponseWriter& w, int status, const base::Error& error) {
  // Drops the partly written text so it is neither sent nor left in front of the next reply.
  ReplyBuffer().clear();
  w.Header().Set("Content-Type", "application/json");
  // A reply that cannot be written must not pass for a success with an
  // empty body.
  app::Log().Error().Err(error).Msg("[api] encode JSON reply");
  // For example, 200 goes out as 500 while 404 stays 404.
  w.WriteHeader(status == 200 ? 500 : status);
}

void ErrorWithData(net::ResponseWriter& w, int status, std::string_view code, Json data,
                   const base::Error* error) {
  // A null error pointer gives a null message.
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
  // The nullptr data is written as JSON null.
  ErrorWithData(w, status, "ERROR", nullptr, error);
}

void Error(net::ResponseWriter& w, int status, const base::Error* error) {
  ErrorWithData(w, status, "ERROR", nullptr, error);
}

void Error(net::ResponseWriter& w, int status, std::string_view message) {
  ErrorWithData(w, status, "ERROR", nullptr, std::optional<std::string>(message));
}

}  // namespace api
