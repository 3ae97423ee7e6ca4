#pragma once

// One keep-alive HTTP/1.1 connection to a server on 127.0.0.1 that asks and
// reads replies one after the other, the way a browser reuses its
// connection; replies are framed by Content-Length or chunked, as the
// server chooses. Anything unexpected ends the benchmark.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/conn.h"

namespace bench {

class KeepAliveClient {
 public:
  explicit KeepAliveClient(uint16_t port, std::string host = "127.0.0.1:1984") : host_(std::move(host)) {
    auto conn = net::Dial("127.0.0.1", std::to_string(port), std::chrono::seconds(5));
    if (!conn) std::abort();
    conn_ = std::move(*conn);
  }

  // The body of a 200 reply to GET target.
  std::string Get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    if (!conn_->Write(request)) std::abort();
    const std::string head = take(until("\r\n\r\n") + 4);
    if (!head.starts_with("HTTP/1.1 200")) std::abort();
    if (const size_t at = head.find("Content-Length: "); at != std::string::npos) {
      const size_t length = std::stoul(head.substr(at + 16));
      while (pending_.size() < length) fill();
      return take(length);
    }
    std::string body;
    for (;;) {
      const size_t size = std::stoul(take(until("\r\n") + 2), nullptr, 16);
      while (pending_.size() < size + 2) fill();
      body += take(size);
      take(2);
      if (size == 0) return body;
    }
  }

 private:
  size_t until(std::string_view marker) {
    size_t at;
    while ((at = pending_.find(marker)) == std::string::npos) fill();
    return at;
  }
  std::string take(size_t n) {
    std::string piece = pending_.substr(0, n);
    pending_.erase(0, n);
    return piece;
  }
  void fill() {
    char buf[65536];
    auto n = conn_->Read(buf, sizeof buf);
    if (!n || *n == 0) std::abort();
    pending_.append(buf, *n);
  }

  std::string host_;
  std::unique_ptr<net::Conn> conn_;
  std::string pending_;
};

}  // namespace bench
