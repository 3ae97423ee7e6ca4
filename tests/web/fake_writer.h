#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "net/http.h"

namespace webtest {

// Records what a handler sends: the status and headers as they were when the
// header was written, and the body.
class RecordingWriter : public net::ResponseWriter {
 public:
  net::Header& Header() override { return header_; }
  // Only the first call counts. The header is copied at that moment, so header changes made after
  // it do not show in sent, as with a real response.
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent = header_;
  }
  bool Write(std::string_view data) override {
    // Writing before any status sends 200 first, taking the header snapshot.
    if (status_ == 0) WriteHeader(200);
    body.append(data);
    return true;
  }
  void Flush() override {}
  // Hijacking always fails, so handlers that need the raw connection cannot be tested with this
  // writer.
  base::Result<std::unique_ptr<net::Conn>> Hijack() override { return base::Fail("not supported"); }
  int Status() const override { return status_; }

  net::Header sent;
  std::string body;

 private:
  net::Header header_;
  int status_ = 0;
};

struct Reply {
  int status = 0;
  net::Header header;
  std::string body;
};

inline Reply Serve(const net::Handler& handler, std::string method, std::string path, std::string rawQuery = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Request request;
  request.method = std::move(method);
  request.path = path;
  request.rawPath = path;
  request.rawQuery = rawQuery;
  // The query is joined with "?" only when it is non-empty, e.g. "/docs/sub?tab=2&x=%20".
  request.target = rawQuery.empty() ? path : path + "?" + rawQuery;
  request.host = "127.0.0.1:1984";
  for (auto& [name, value] : headers) request.headers.Add(name, value);
  RecordingWriter writer;
  handler(writer, request);
  // Status is 0 when the handler wrote neither a status nor a body.
  return Reply{writer.Status(), writer.sent, writer.body};
}

}  // namespace webtest
