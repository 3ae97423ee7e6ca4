/*
 * A minimal HTTP/1.1 client for tests, over loopback IPv4. Requests go out whole (SendRaw,
 * Request), or as a head followed by pieces from a callback (SendStreamed). Each reply is read
 * until the server closes, data stops, or the timeout passes. ParseResponse then splits it into
 * status, ordered headers and a body, joining chunked bodies. A failed connect gives a
 * default-built HttpResponse.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace testsupport {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower from receiving negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect: with nothing listening on the loopback port it fails at once and -1 is
  // returned.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Reads a hex size line, takes that many bytes, then skips the CRLF after them. It stops at a
// zero-size chunk or when no complete size line remains. "5\r\nhello\r\n0\r\n\r\n" gives "hello".
std::string dechunk(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += raw.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

// The match ignores case and the first match wins. A missing header gives "", the same as one
// present but empty.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return "";
}

size_t HttpResponse::headerCount(const std::string& name) const {
  // Counts repeats with the same case-insensitive match: two Set-Cookie lines give 2.
  return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); });
}

namespace {

// Loops over partial sends and gives false on 0 or an error. MSG_NOSIGNAL turns a closed peer into
// EPIPE instead of a signal.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Takes ownership of fd and closes it. The timeout is one overall deadline, not a per-read limit.
HttpResponse readReply(int fd, std::chrono::milliseconds timeout) {
  std::string raw;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails ends the read with whatever has arrived.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseResponse(raw);
}

}  // namespace

HttpResponse ParseResponse(const std::string& raw) {
  HttpResponse response;
  const size_t headerEnd = raw.find("\r\n\r\n");
  // A reply with no blank line after the headers, or under 12 bytes, is returned as a default
  // HttpResponse.
  if (headerEnd == std::string::npos || raw.size() < 12) return response;
  // In "HTTP/1.1 200 OK" the characters at 9 to 11 are "200".
  response.status = std::atoi(raw.substr(9, 3).c_str());
  // Header lines start after the status line's CRLF.
  size_t lineStart = raw.find("\r\n") + 2;
  while (lineStart < headerEnd) {
    const size_t lineEnd = raw.find("\r\n", lineStart);
    const std::string line = raw.substr(lineStart, lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Only leading spaces are stripped: "Content-Type:  text/html" gives "text/html".
      value.erase(0, value.find_first_not_of(' '));
      response.headers.emplace_back(line.substr(0, colon), value);
    }
    lineStart = lineEnd + 2;
  }
  const std::string body = raw.substr(headerEnd + 4);
  // The value is lowercased before the comparison, so "Chunked" is also dechunked.
  response.body = lower(response.header("Transfer-Encoding")) == "chunked" ? dechunk(body) : body;
  return response;
}

HttpResponse SendRaw(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return HttpResponse{};
  // The reply is read whatever happened to the send, so a server that answers early is still
  // heard.
  sendAll(fd, request.data(), request.size());
  return readReply(fd, timeout);
}

HttpResponse SendStreamed(int port, const std::string& head, const std::function<size_t(char*, size_t)>& nextPiece,
                          std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return HttpResponse{};
  if (sendAll(fd, head.data(), head.size())) {
    std::vector<char> piece(64 * 1024);
    // The callback returns how many bytes it wrote into the buffer, and 0 ends the body. A failed
    // send stops the pieces, but the reply is still read, so a server that rejects an upload
    // midway still reports its status.
    for (size_t n = nextPiece(piece.data(), piece.size()); n > 0; n = nextPiece(piece.data(), piece.size())) {
      if (!sendAll(fd, piece.data(), n)) break;
    }
  }
  return readReply(fd, timeout);
}

HttpResponse Request(int port, const std::string& method, const std::string& target,
                     const std::vector<std::string>& headers, const std::string& body,
                     std::chrono::milliseconds timeout) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  // A Host header from the caller replaces the default one.
  for (const auto& h : headers) hasHost = hasHost || lower(h).starts_with("host:");
  if (!hasHost) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  // Asking the server to close after its reply is what ends readReply's loop before the timeout.
  request += "Connection: close\r\n";
  // An empty body gets no Content-Length line.
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return SendRaw(port, request, timeout);
}

// A successful connect means something is listening on the port.
bool PortOpen(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace testsupport
