/*
 * Keeps one loopback connection open so a test can send a request head, then body bytes or chunks
 * at its own pace, and read replies in between. Send loops until every byte is out; SendChunk
 * frames data in chunked encoding through it. ReadReply appends everything read to received_ and
 * asks complete for the next final reply after consumed_, so successive calls return successive
 * replies on the same connection.
 */
#include "support/open_request.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

// The final reply at the start of received, once it is whole, and the
// bytes it takes; interim ("100 Continue") replies before it are passed
// over. 0 while it is not whole.
size_t complete(std::string_view received, HttpResponse& reply) {
  size_t taken = 0;
  for (;;) {
    const size_t headerEnd = received.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return 0;
    // The whole remaining text is parsed; the body it yields is replaced below by exactly
    // Content-Length bytes.
    reply = ParseResponse(std::string(received));
    const size_t headerBytes = headerEnd + 4;
    if (reply.status >= 200) {
      const std::string length = reply.header("Content-Length");
      const size_t bodyBytes = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
      // Example: headers take 40 bytes, Content-Length is 10, 45 bytes have arrived; 5 < 10, so it
      // waits for more.
      if (received.size() - headerBytes < bodyBytes) return 0;
      reply.body = std::string(received.substr(headerBytes, bodyBytes));
      return taken + headerBytes + bodyBytes;
    }
    // An interim reply has no body here: skipping its header and counting it in taken lets the
    // loop look at the reply after it.
    received.remove_prefix(headerBytes);
    taken += headerBytes;
  }
}

}  // namespace

OpenRequest::OpenRequest(int port, const std::string& head) : fd_(ConnectLoopback(port)) {
  if (fd_ >= 0 && !Send(head)) {
    ::close(fd_);
    fd_ = -1;
  }
}

OpenRequest::~OpenRequest() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenRequest::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE ending
    // the test program.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

bool OpenRequest::SendChunk(std::string_view data) {
  char size[32];
  // The size is hex: 26 bytes give "1a\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return Send(size) && Send(data) && Send("\r\n");
}

HttpResponse OpenRequest::ReadReply(std::chrono::milliseconds timeout) {
  HttpResponse reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    if (const size_t taken = complete(std::string_view(received_).substr(consumed_), reply); taken > 0) {
      consumed_ += taken;
      return reply;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return HttpResponse{};
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return HttpResponse{};
    received_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace testsupport
