#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct HttpResponse {
  int status = 0;  // 0 when no reply could be read
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked

  // First value of a header (case-insensitive name), "" when absent.
  std::string header(const std::string& name) const;
  size_t headerCount(const std::string& name) const;
};

// Sends one raw HTTP/1.1 request (exactly the given bytes) over a fresh
// connection to 127.0.0.1:port and reads the reply; the connection is closed
// afterwards.
HttpResponse SendRaw(int port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends the head (request line and headers, with the blank line) and then
// the body as nextPiece produces it (it fills the buffer and returns the
// bytes written, 0 at the end), so that a large body never sits in memory;
// then reads the reply as SendRaw does. Sending stops early when the server
// closes its side.
HttpResponse SendStreamed(int port, const std::string& head, const std::function<size_t(char*, size_t)>& nextPiece,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A request with the usual headers filled in: Host 127.0.0.1:<port>,
// Connection: close, Content-Length when there is a body. Extra headers are
// "Name: value" lines.
HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& headers = {}, const std::string& body = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The reply in the raw bytes read from a connection: status, headers and
// the body (de-chunked); status 0 when no header is complete.
HttpResponse ParseResponse(const std::string& raw);

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
int ConnectLoopback(int port);

// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(int port);

}  // namespace testsupport
