#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "net/conn_state.h"
#include "net/http.h"

namespace net {

// The server's reply writer for one request (see ResponseWriter for the
// framing rules).
class ServerResponseWriter : public ResponseWriter {
 public:
  struct Options {
    bool isHead = false;
    bool http10 = false;
    bool clientWantsClose = false;  // "Connection: close", or HTTP/1.0 without keep-alive
    const std::atomic<bool>* shuttingDown = nullptr;
  };

  ServerResponseWriter(std::shared_ptr<ConnState> state, Options options);

  net::Header& Header() override;
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  void Flush() override;
  base::Result<std::unique_ptr<Conn>> Hijack() override;
  int Status() const override { return status_; }
  bool CanHijack() const override { return true; }
  void Abort() override;
  void EnableFullDuplex() override { fullDuplex_ = true; }
  std::optional<uint64_t> SendFile(int fd, uint64_t offset, uint64_t length) override;

  // The client's connection, while the server owns it (-1 after a hijack).
  int ClientFd() const { return state_->probeFd.load(); }

  // Completes the reply after the handler returned. Returns whether the
  // connection may carry another request.
  bool Finish();

 private:
  void sendHeaders(std::string_view firstBody, bool handlerDone);
  std::string replyHead(std::string_view firstBody, bool handlerDone);
  // Writes a piece of the body in the reply's framing, after head when given;
  // `last` ends a chunked body.
  void writeBody(std::string_view data, bool last = false, std::string_view head = {});
  void writeWire(std::initializer_list<std::string_view> pieces);
  void flushPending();
  bool usable() const { return !hijacked_ && !aborted_; }

  std::shared_ptr<ConnState> state_;
  Options options_;
  net::Header header_;
  std::optional<net::Header> committed_;  // the header as it was at WriteHeader, once it may differ
  bool invalidLength_ = false;            // the handler's Content-Length is not a number
  int status_ = 0;
  bool wroteHeader_ = false;
  bool headersSent_ = false;
  bool bodyOnWire_ = false;  // false for HEAD and statuses without a body
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool fullDuplex_ = false;  // the handler reads the body while it replies
  int64_t declaredLength_ = -1;  // Content-Length set by the handler
  int64_t written_ = 0;
  std::string pending_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current time.
std::string HttpDateNow();

}  // namespace net
