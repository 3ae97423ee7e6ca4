#include "net/websocket.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "net/socket.h"
#include "net/tcp_conn.h"

namespace net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// How long Close waits for the peer to answer the close frame, and a failed
// connection for the peer to close.
constexpr auto kCloseWait = std::chrono::seconds(1);
// A read buffer grown larger than this for one message is given back after it.
constexpr size_t kKeptReadBuffer = 64 * 1024;

// The connection's socket. After a failed read (a message over the limit, a
// broken frame) Beast sends the close frame and then reads until the peer
// closes, however long it keeps sending; here that wait ends after kCloseWait.
class WsSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
};

// Beast's teardown for WsSocket, found by argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, WsSocket& socket, Handler&& handler) {
  struct Drain : std::enable_shared_from_this<Drain> {
    Drain(WsSocket& s, std::decay_t<Handler> h) : socket(s), timer(s.get_executor()), handler(std::move(h)) {}

    void start(bool serverRole) {
      beast::error_code ignored;
      if (serverRole) socket.shutdown(tcp::socket::shutdown_send, ignored);
      timer.expires_after(kCloseWait);
      timer.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return;
        // A read that finds data waiting never waits, so cancelling alone
        // would not end a peer that keeps sending.
        self->expired = true;
        beast::error_code ignored;
        self->socket.cancel(ignored);
      });
      read();
    }
    void read() {
      socket.async_read_some(asio::buffer(scratch), [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (!ec && !self->expired) return self->read();
        self->timer.cancel();
        beast::error_code ignored;
        self->socket.close(ignored);
        // The peer's close, or the end of the wait: the teardown is done.
        if (ec == asio::error::eof || ec == asio::error::operation_aborted) ec = {};
        asio::post(self->socket.get_executor(), [h = std::move(self->handler), ec]() mutable { h(ec); });
      });
    }

    WsSocket& socket;
    asio::steady_timer timer;
    std::decay_t<Handler> handler;
    bool expired = false;
    std::array<char, 16 * 1024> scratch{};
  };
  std::make_shared<Drain>(socket, std::forward<Handler>(handler))->start(role == beast::role_type::server);
}

std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

std::string closeErrorText(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (std::string_view name = closeCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

bool validKey(const std::string& key) {
  // 16 bytes in Base64: 22 characters and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    const char c = key[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

tcp socketFamily(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
}

// All socket I/O runs on the connection's own I/O thread, so reads (with the
// pong and close replies Beast makes inside them), writes and the close
// handshake never overlap on the stream; callers wait for their operation.
class BeastWebSocket final : public WebSocket {
 public:
  using WebSocket::Close;

  BeastWebSocket(Socket socket, bool serverRole, size_t messageLimit)
      : ws_(ioc_), writeTimer_(ioc_), closeTimer_(ioc_) {
    remoteAddr_ = socket.PeerAddress();
    const int fd = socket.fd();
    const tcp family = socketFamily(fd);
    ws_.next_layer().assign(family, socket.release());
    ws_.read_message_max(messageLimit);
    ws_.auto_fragment(false);
    if (serverRole) {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
    }
  }

  ~BeastWebSocket() override {
    Close();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  base::Status Accept(std::string_view handshake) {
    beast::error_code ec;
    ws_.accept(asio::buffer(handshake.data(), handshake.size()), ec);
    if (ec) return base::Failf("websocket: handshake: {}", ec.message());
    start();
    return base::Ok();
  }

  base::Status Handshake(std::string_view hostPort, std::string_view target, const Header& extra) {
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [name, value] : extra.entries()) req.set(name, value);
    }));
    // On the I/O thread, so that a server that never answers is given up on.
    start();
    websocket::response_type res;
    std::promise<beast::error_code> done;
    const std::string host(hostPort), path(target);
    asio::post(ioc_, [&] {
      closeTimer_.expires_after(kHandshakeTimeout);
      closeTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) closeSocket();
      });
      ws_.async_handshake(res, host, path, [&](beast::error_code ec) {
        closeTimer_.cancel();
        done.set_value(ec);
      });
    });
    const beast::error_code ec = done.get_future().get();
    if (!ec) return base::Ok();
    if (res.result_int() != 0 && res.result_int() != 101) {
      return base::Failf("websocket: bad handshake (status {})", res.result_int());
    }
    if (socketClosed_) return base::Fail("websocket: handshake: i/o timeout");
    return base::Failf("websocket: bad handshake: {}", ec.message());
  }

  base::Result<Message> Read() override {
    std::lock_guard readLock(readMu_);
    std::promise<base::Result<Message>> done;
    asio::post(ioc_, [&] {
      ws_.async_read(readBuffer_, [&](beast::error_code ec, size_t) {
        try {
          done.set_value(readResult(ec));
        } catch (const std::exception& e) {
          done.set_value(base::Failf("websocket: read: {}", e.what()));
        }
      });
    });
    return done.get_future().get();
  }

  base::Status Write(Kind kind, std::string_view data, std::chrono::milliseconds timeout) override {
    std::lock_guard writeLock(writeMu_);
    if (writeError_) return std::unexpected(*writeError_);
    if (closeStarted_) return base::Fail("websocket: close sent");
    std::promise<beast::error_code> done;
    bool timedOut = false;
    asio::post(ioc_, [&] {
      const uint64_t generation = ++writeGeneration_;
      if (timeout.count() > 0) {
        writeTimer_.expires_after(timeout);
        writeTimer_.async_wait([&, generation](beast::error_code ec) {
          if (ec || generation != writeGeneration_) return;
          timedOut = true;
          closeSocket();
        });
      }
      ws_.text(kind == Kind::Text);
      ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) {
        ++writeGeneration_;  // a timer that fires now belongs to no write
        writeTimer_.cancel();
        done.set_value(ec);
      });
    });
    const beast::error_code ec = done.get_future().get();
    if (!ec) return base::Ok();
    // A write that failed or ran out of time leaves the stream unusable: the
    // connection is closed and every later write fails at once.
    writeError_ = base::Error(timedOut ? "websocket: write: i/o timeout" : "websocket: write: " + ec.message());
    asio::post(ioc_, [this] { closeSocket(); });
    return std::unexpected(*writeError_);
  }

  void Close(CloseCode code) override {
    if (closeStarted_.exchange(true) || !thread_.joinable()) return;
    std::promise<void> done;
    asio::post(ioc_, [&] {
      closeTimer_.expires_after(kCloseWait);
      closeTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) closeSocket();
      });
      ws_.async_close(static_cast<websocket::close_code>(code), [&](beast::error_code) {
        closeTimer_.cancel();
        closeSocket();
        done.set_value();
      });
    });
    done.get_future().wait();
  }

  std::string RemoteAddr() const override { return remoteAddr_; }

 private:
  void start() {
    thread_ = std::thread([this] {
      // A completion that throws must not end the process; the others go on.
      while (true) {
        try {
          ioc_.run();
          return;
        } catch (...) {
        }
      }
    });
  }

  // On the I/O thread: the data message just read, its buffer given back when
  // it had to grow for it.
  Message takeMessage() {
    Message message;
    message.kind = ws_.got_text() ? Kind::Text : Kind::Binary;
    message.data = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.consume(readBuffer_.size());
    if (readBuffer_.capacity() > kKeptReadBuffer) readBuffer_.shrink_to_fit();
    return message;
  }

  // On the I/O thread.
  void closeSocket() {
    socketClosed_ = true;
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

  // On the I/O thread, in the read's completion.
  base::Result<Message> readResult(beast::error_code ec) {
    if (!ec) return takeMessage();
    readBuffer_.consume(readBuffer_.size());
    readBuffer_.shrink_to_fit();
    if (ec == websocket::error::message_too_big) return base::Fail("websocket: read limit exceeded");
    // A close frame was read even when answering it failed afterwards (the
    // peer may already have dropped the connection): the close is what counts.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      const auto& reason = ws_.reason();
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      return base::Fail(closeErrorText(code, std::string_view(reason.reason.data(), reason.reason.size())));
    }
    if (socketClosed_ || ec == asio::error::operation_aborted) return base::Fail("use of closed network connection");
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      return base::Fail(closeErrorText(1006, "unexpected EOF"));
    }
    return base::Failf("websocket: read: {}", ec.message());
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  websocket::stream<WsSocket> ws_;
  asio::steady_timer writeTimer_;
  asio::steady_timer closeTimer_;
  beast::flat_buffer readBuffer_;
  std::thread thread_;
  std::string remoteAddr_;

  std::mutex readMu_;
  std::mutex writeMu_;
  std::optional<base::Error> writeError_;  // guarded by writeMu_
  std::atomic<bool> closeStarted_{false};

  // Touched only on the I/O thread.
  uint64_t writeGeneration_ = 0;
  bool socketClosed_ = false;
};

// The checks of the opening handshake and the status each failure is
// answered with; {0, ""} when the request is a valid upgrade.
std::pair<int, std::string> checkHandshake(const Request& r) {
  const std::string prefix = "websocket: the client is not using the websocket protocol: ";
  if (!r.headers.HasToken("Connection", "upgrade")) {
    return {400, prefix + "'upgrade' token not found in 'Connection' header"};
  }
  if (!r.headers.HasToken("Upgrade", "websocket")) {
    return {400, prefix + "'websocket' token not found in 'Upgrade' header"};
  }
  if (r.method != "GET") return {405, prefix + "request method is not GET"};
  if (!r.headers.HasToken("Sec-Websocket-Version", "13")) {
    return {400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!validKey(std::string(base::TrimSpace(r.header("Sec-Websocket-Key"))))) {
    return {400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                 "16-byte in length"};
  }
  return {0, ""};
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r, size_t messageLimit) {
  if (auto [status, error] = checkHandshake(r); status != 0) {
    if (status == 400 && error.find("unsupported version") != std::string::npos) {
      w.Header().Set("Sec-Websocket-Version", "13");
    }
    WriteError(w, StatusText(status), status);
    return base::Fail(error);
  }
  auto conn = w.Hijack();
  if (!conn) {
    const int status = conn.error().Is(kTooManyTakenOver) ? 503 : 500;
    WriteError(w, StatusText(status), status);
    return std::unexpected(conn.error());
  }
  auto* tcpConn = dynamic_cast<TcpConn*>(conn->get());
  if (tcpConn == nullptr) return base::Fail("websocket: connection cannot be upgraded");
  // Beast validates and answers the handshake itself; it is given the
  // handshake's essentials (the parsed request is gone) and whatever the
  // client sent after it.
  std::string handshake = fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      r.host.empty() ? "localhost" : r.host, base::TrimSpace(r.header("Sec-Websocket-Key")));
  handshake += tcpConn->TakeBuffered();
  auto ws = std::make_unique<BeastWebSocket>(tcpConn->TakeSocket(), true, messageLimit);
  if (auto st = ws->Accept(handshake); !st) return std::unexpected(st.error());
  return std::unique_ptr<WebSocket>(std::move(ws));
}

base::Result<std::unique_ptr<WebSocket>> DialWebSocket(std::string_view host, std::string_view port,
                                                       std::string_view target, const Header& extraHeaders,
                                                       size_t messageLimit) {
  auto socket = DialTCP(host, port, kDialTimeout);
  if (!socket) return std::unexpected(socket.error());
  auto ws = std::make_unique<BeastWebSocket>(std::move(*socket), false, messageLimit);
  if (auto st = ws->Handshake(JoinHostPort(host, port), target, extraHeaders); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace net
