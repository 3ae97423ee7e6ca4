#pragma once

// A request whose body is still being sent while its reply is read: the
// head goes out at once, the body in pieces when the test sends them, and
// the reply can be waited for before the body is over.

#include <chrono>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace testsupport {

class OpenRequest {
 public:
  // head: the request line and headers with the closing blank line.
  OpenRequest(int port, const std::string& head);
  ~OpenRequest();
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends bytes as they are; false once the server has closed its side.
  bool Send(std::string_view bytes);
  // One chunk of a chunked body; the empty chunk ends the body.
  bool SendChunk(std::string_view data);
  // Waits until the next whole final reply has arrived: its header and as
  // much body as its Content-Length says (none without one). Status 0 when
  // the time runs out or the connection closes first.
  HttpResponse ReadReply(std::chrono::milliseconds timeout);
  // Every byte received so far, interim replies included.
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
  size_t consumed_ = 0;  // the bytes of the replies ReadReply returned
};

}  // namespace testsupport
