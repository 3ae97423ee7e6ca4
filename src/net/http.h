#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/header.h"

namespace net {

class Conn;

// Reads a request body piece by piece. Read returns the number of bytes put
// into buf, 0 at the end of the body, or an error (the client went away, the
// body is larger than the reader's limit: "http: request body too large").
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
};

// The source a Request reads its body from; supplied by the server (or by a
// test). Implementations live in src/net.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // A reader over the rest of the body that fails once more than `limit`
  // bytes have been read. Called at most once per request.
  virtual std::unique_ptr<BodyReader> Open(size_t limit) = 0;
  // The body is a live stream: it comes at its sender's pace, and no minimum
  // rate applies to it.
  virtual void SetLive() {}
  // The whole body must have come by then; a read past it fails as a body
  // that came too slowly does.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

// One incoming HTTP request, as route handlers see it.
class Request {
 public:
  static constexpr size_t kDefaultBodyLimit = 64 * 1024 * 1024;

  std::string method;      // "GET", "POST", ...
  std::string target;      // the raw request target ("/api/x?a=1")
  std::string path;        // percent-decoded path ("/api/x")
  std::string rawPath;     // the path as sent, before decoding
  std::string rawQuery;    // the query without '?', as sent
  std::string host;        // the Host header
  std::string remoteAddr;  // "ip:port" of the client
  std::string proto = "HTTP/1.1";
  Header headers;

  std::string header(std::string_view name) const { return headers.Get(name); }
  // First value of a query parameter, percent-decoded; "" when absent.
  std::string query(std::string_view key) const;
  std::vector<std::string> queryValues(std::string_view key) const;
  bool hasQuery(std::string_view key) const;

  // The whole body, read once and kept (up to kDefaultBodyLimit bytes; a
  // larger or broken body yields what could be read and sets bodyError()).
  const std::string& body();
  const base::Status& bodyError();
  // The whole body with an explicit limit, or the read error.
  base::Result<std::string> readBody(size_t limit);
  // The same, handed over rather than kept: for a large body that one
  // copy in memory is enough of (room for expectedBytes is made at once).
  // body() and readBody find nothing of it afterwards.
  base::Result<std::string> takeBody(size_t limit, size_t expectedBytes = 0);
  // The body as a stream with its own size limit, for large uploads.
  BodyReader& bodyStream(size_t limit);

  // Whether the client's connection has been seen to close (long-running
  // handlers poll this to stop early).
  bool clientGone() const;

  // The body is a live stream, exempt from the server's minimum body rate;
  // set by the router for the routes that ask for it (RouteOptions).
  void markLiveBody() {
    if (bodySource_) bodySource_->SetLive();
  }
  // The body must have come within this time from now, however steadily it
  // comes: for a handler that holds a share of something scarce while it
  // reads the body.
  void limitBodyTime(std::chrono::steady_clock::duration limit) {
    if (bodySource_) bodySource_->SetDeadline(std::chrono::steady_clock::now() + limit);
  }

  // Used by the server (and tests) to attach the body and connection state.
  void setBodySource(std::shared_ptr<BodySource> source) { bodySource_ = std::move(source); }
  void setBody(std::string body);
  void setGoneProbe(std::function<bool()> probe) { goneProbe_ = std::move(probe); }

 private:
  std::shared_ptr<BodySource> bodySource_;
  std::unique_ptr<BodyReader> bodyReader_;
  bool bodyRead_ = false;
  std::string body_;
  base::Status bodyError_;
  std::function<bool()> goneProbe_;
};

// Writes the reply to one request. Mirrors the classic Go writer:
// headers may be changed until the first WriteHeader or Write; Write without
// WriteHeader sends status 200; without a Content-Length, a reply that is
// flushed or grows past the internal buffer is sent with chunked encoding,
// otherwise the length is set when the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual net::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Returns false when the client's connection is gone (the data is dropped).
  virtual bool Write(std::string_view data) = 0;
  virtual void Flush() = 0;
  // Hands the raw connection to the caller; the server forgets it (it is not
  // waited for at shutdown). Fails when headers were already sent or the
  // writer cannot hand over a connection.
  virtual base::Result<std::unique_ptr<Conn>> Hijack() = 0;
  // Status written so far (0 before WriteHeader/Write).
  virtual int Status() const = 0;
  // Whether Hijack can work at all on this writer (a server connection, not a
  // recorder in a test).
  virtual bool CanHijack() const { return false; }
  // Ends the reply by dropping the connection, so that the client sees it cut
  // short instead of complete (a relayed body that broke off half-way).
  virtual void Abort() {}
  // Lets the handler go on reading the request body after its reply has
  // started (a body that is a live stream). Otherwise what has come of the
  // rest of the body is dropped before the reply's header goes out; a body
  // still on its way is not waited for, and the connection closes after the
  // reply. Call before the reply starts.
  virtual void EnableFullDuplex() {}
  // Sends `length` bytes of an open file from `offset` as the next piece of
  // a body whose Content-Length is set, without copying them through memory.
  // Returns the bytes sent (fewer when the client went away or the file
  // ended), or none when this writer cannot (the caller then writes them).
  virtual std::optional<uint64_t> SendFile(int fd, uint64_t offset, uint64_t length) {
    (void)fd, (void)offset, (void)length;
    return std::nullopt;
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The error of Hijack when the server has as many taken-over connections as
// it allows.
inline constexpr const char* kTooManyTakenOver = "http: too many connections taken over";

// A plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the text followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);

// Replies with a redirect to url (made absolute against the request's path
// when it is relative), with the short HTML body browsers expect for GET.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// The standard reason phrase of a status ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

}  // namespace net
