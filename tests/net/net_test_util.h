#pragma once

// Helpers of the net tests: a server on a free loopback port, a recorder
// writer, and a raw HTTP/1.1 client that shows the framing as sent.

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "net/conn.h"
#include "net/http.h"
#include "net/server.h"

namespace nettest {

// A server on 127.0.0.1 with a port of the system's choice, serving on its
// own thread until the object goes away.
class TestServer {
 public:
  explicit TestServer(net::Handler handler) : server_("127.0.0.1:0", std::move(handler)) {
    auto st = server_.Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    served_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~TestServer() {
    if (!stopped_) (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (served_.valid()) served_.wait();
  }

  net::Server& server() { return server_; }
  uint16_t port() const { return server_.Port(); }
  std::string portText() const { return std::to_string(port()); }
  std::string address() const { return "127.0.0.1:" + portText(); }
  std::string url(std::string_view path) const { return "http://" + address() + std::string(path); }

  // Shuts down with the deadline and returns what Shutdown and Serve returned.
  std::pair<base::Status, base::Status> Stop(std::chrono::milliseconds deadline) {
    stopped_ = true;
    base::Status shutdown = server_.Shutdown(std::chrono::steady_clock::now() + deadline);
    return {shutdown, served_.get()};
  }
  std::future<base::Status>& served() { return served_; }

 private:
  net::Server server_;
  std::future<base::Status> served_;
  bool stopped_ = false;
};

// A ResponseWriter that keeps what it is given (no connection behind it).
class Recorder : public net::ResponseWriter {
 public:
  net::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) {
      status = s;
      sent = header;
    }
  }
  bool Write(std::string_view data) override {
    if (status == 0) WriteHeader(200);
    body.append(data);
    return true;
  }
  void Flush() override {}
  base::Result<std::unique_ptr<net::Conn>> Hijack() override { return base::Fail("not supported"); }
  int Status() const override { return status; }

  net::Header header;
  net::Header sent;  // the header as it was at WriteHeader
  int status = 0;
  std::string body;
};

inline net::Request MakeRequest(std::string method, std::string path, std::string rawQuery = "") {
  net::Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawPath = path;
  r.rawQuery = std::move(rawQuery);
  r.target = r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  r.host = "127.0.0.1:1984";
  r.remoteAddr = "127.0.0.1:5000";
  return r;
}

struct RawResponse {
  int status = 0;
  net::Header headers;
  std::string body;
  bool chunked = false;
};

// One TCP connection speaking raw HTTP/1.1, for framing and keep-alive checks.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    socket_.connect(ep);
  }

  void Send(std::string_view raw) { boost::asio::write(socket_, boost::asio::buffer(raw.data(), raw.size())); }

  // Reads one reply; fails the test on a broken or closed connection.
  RawResponse Read(bool forHead = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (forHead) parser.skip(true);
    boost::beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    RawResponse out;
    EXPECT_FALSE(ec) << ec.message();
    if (ec) return out;
    out.status = parser.get().result_int();
    out.chunked = parser.chunked();
    for (const auto& f : parser.get()) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
    out.body = parser.get().body();
    return out;
  }

  // Reads everything up to the peer's close (bytes already buffered included).
  std::string ReadToClose() {
    std::string out = boost::beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    char buf[4096];
    boost::system::error_code ec;
    while (true) {
      const size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }

  // Whether the server closed the connection (reads until EOF or an error;
  // expects no more data).
  bool Closed() {
    char c;
    boost::system::error_code ec;
    if (buffer_.size() > 0) return false;
    socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Read, ReadToClose and Closed that give up after the timeout, shutting the
  // socket down, so that a server that never answers or never closes fails
  // the test instead of hanging it.
  RawResponse ReadWithin(std::chrono::milliseconds timeout) { return bounded(timeout, [this] { return Read(); }); }
  std::string ReadToCloseWithin(std::chrono::milliseconds timeout) {
    return bounded(timeout, [this] { return ReadToClose(); });
  }
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    return bounded(timeout, [this] { return Closed(); }, false);
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  template <class Read, class Result = std::invoke_result_t<Read>>
  Result bounded(std::chrono::milliseconds timeout, Read read, Result onTimeout = {}) {
    auto result = std::async(std::launch::async, read);
    if (result.wait_for(timeout) == std::future_status::ready) return result.get();
    ADD_FAILURE() << "no answer within " << timeout.count() << " ms";
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    result.wait();
    return onTimeout;
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A loopback port on which nothing listens (bound once, then released).
inline std::string ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return std::to_string(port);
}

// A one-shot gate: threads wait until the test opens it.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace nettest
