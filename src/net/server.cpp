#include "net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "net/conn_state.h"
#include "net/response_writer.h"
#include "net/url.h"

namespace net {

namespace http = boost::beast::http;

namespace {

constexpr uint32_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kReadBufferSize = 64 * 1024;
constexpr size_t kFirstReadSize = 4096;

// Replies for requests that never reach a handler; the connection closes.
std::string rejection(std::string_view statusAndText) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     statusAndText, statusAndText);
}

// Splits the request target into raw path and raw query; the absolute form
// ("http://host/p?q") is reduced to its path and query.
void splitTarget(std::string_view target, std::string& rawPath, std::string& rawQuery, std::string& authority) {
  if (!target.empty() && target[0] != '/' && target != "*") {
    if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      target.remove_prefix(scheme + 3);
      const size_t slash = target.find_first_of("/?");
      authority = std::string(target.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  const size_t q = target.find('?');
  rawPath = std::string(target.substr(0, q));
  rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (rawPath.empty()) rawPath = "/";
}

// Closes after the peer has had a moment to read the reply: closing a socket
// with unread input makes the kernel reset the connection, which can destroy
// the reply (a 413 to an oversized upload) before the client reads it.
void lingeringClose(Socket& socket) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  ::shutdown(socket.fd(), SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
  char scratch[16 * 1024];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(socket.fd(), scratch, sizeof scratch, 0) <= 0) break;
  }
  socket.Close();
}

bool pollGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  struct Tracked {
    int fd;
    bool idle;
  };

  Impl(std::string address, Handler handler) : address(std::move(address)), handler(std::move(handler)) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  base::Status listen();
  base::Status serve();
  void acceptOne();
  void serveConnection(uint64_t id, Socket socket);
  bool serveRequest(const std::shared_ptr<ConnState>& c, const std::string& remoteAddr);
  base::Result<Request> makeRequest(const std::shared_ptr<ConnState>& c, const std::string& remoteAddr);
  void runHandler(ResponseWriter& w, Request& r);
  void reportError(std::string_view text);

  bool markIdle(uint64_t id);
  void markActive(uint64_t id);
  void forget(uint64_t id);
  void beginShutdown(bool closeActiveToo);
  void wake();

  const std::string address;
  const Handler handler;
  std::function<void(std::string_view)> errorLog;

  std::mutex mu;
  std::condition_variable cv;
  Socket listener;  // guarded by mu
  int wakeFd = -1;
  bool accepting = false;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> shuttingDown{false};
  std::map<uint64_t, Tracked> conns;
  uint64_t nextId = 1;
  int connectionThreads = 0;  // hijacked ones included
};

base::Status Server::Impl::listen() {
  std::lock_guard lock(mu);
  if (listener.valid()) return base::Ok();
  if (shuttingDown) return base::Fail(kServerClosed);
  auto sock = ListenTCP(address);
  if (!sock) return std::unexpected(sock.error());
  listener = std::move(*sock);
  port = listener.LocalPort();
  return base::Ok();
}

base::Status Server::Impl::serve() {
  int listenFd = -1;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return base::Fail(kServerClosed);
    if (!listener.valid()) return base::Fail("http: Serve called before Listen");
    if (accepting) return base::Fail("http: server is already serving");
    accepting = true;
    listenFd = listener.fd();
  }
  // A connection the client abandons between poll and accept would leave a
  // blocking accept waiting, deaf to a shutdown: accept must never block.
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
  auto retryDelay = std::chrono::milliseconds(0);
  base::Status result = base::Fail(kServerClosed);
  while (!shuttingDown) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      result = base::Failf("accept tcp {}: poll: {}", address, std::strerror(errno));
      break;
    }
    if (shuttingDown) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: back off and try again, like the
        // listener of every long-running server must.
        retryDelay = std::min(std::max(retryDelay * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        reportError(fmt::format("http: Accept error: {}; retrying in {}ms", std::strerror(err), retryDelay.count()));
        std::this_thread::sleep_for(retryDelay);
        continue;
      }
      result = base::Failf("accept tcp {}: {}", address, std::strerror(err));
      break;
    }
    retryDelay = std::chrono::milliseconds(0);
    PrepareAccepted(fd);
    Socket socket(fd);
    uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      if (shuttingDown) break;
      id = nextId++;
      conns[id] = Tracked{fd, true};
      ++connectionThreads;
    }
    try {
      std::thread([self = shared_from_this(), id, s = std::move(socket)]() mutable {
        self->serveConnection(id, std::move(s));
        std::lock_guard lock(self->mu);
        --self->connectionThreads;
        self->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(mu);
        --connectionThreads;
      }
      forget(id);
      reportError(fmt::format("http: cannot start connection thread: {}", e.what()));
    }
  }
  std::lock_guard lock(mu);
  accepting = false;
  listener.Close();
  cv.notify_all();
  return result;
}

void Server::Impl::serveConnection(uint64_t id, Socket socket) {
  auto c = std::make_shared<ConnState>();
  // Beast reads no more than the buffer's free capacity: this is the size of
  // each read of a request body.
  c->buffer.reserve(kReadBufferSize);
  c->socket = std::move(socket);
  c->probeFd = c->socket.fd();
  c->onHijack = [this, id] { forget(id); };
  const std::string remoteAddr = c->socket.PeerAddress();
  while (true) {
    if (c->buffer.size() == 0) {
      // Waiting for the next request: idle, closed by a shutdown.
      if (!markIdle(id)) break;
      boost::system::error_code ec;
      const size_t n = c->socket.read_some(c->buffer.prepare(kFirstReadSize), ec);
      if (ec) break;
      c->buffer.commit(n);
    }
    markActive(id);
    if (!serveRequest(c, remoteAddr)) break;
  }
  if (c->hijacked) return;
  c->probeFd = -1;
  forget(id);
  lingeringClose(c->socket);
}

base::Result<Request> Server::Impl::makeRequest(const std::shared_ptr<ConnState>& c, const std::string& remoteAddr) {
  const auto& msg = c->parser->get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.remoteAddr = remoteAddr;
  std::string authority;
  splitTarget(r.target, r.rawPath, r.rawQuery, authority);
  if (r.target == "*") {
    r.path = "*";
  } else {
    auto path = PathUnescape(r.rawPath);
    if (!path) return std::unexpected(path.error());
    r.path = std::move(*path);
  }
  bool hasHost = false;
  for (const auto& field : msg) {
    if (base::EqualFold(field.name_string(), "Host")) {
      if (!hasHost) r.host = std::string(field.value());
      hasHost = true;
      continue;
    }
    r.headers.Add(std::string_view(field.name_string()), std::string(field.value()));
  }
  if (!authority.empty()) r.host = authority;
  if (!hasHost && authority.empty() && msg.version() >= 11) return base::Fail("missing required Host header");
  return r;
}

bool Server::Impl::serveRequest(const std::shared_ptr<ConnState>& c, const std::string& remoteAddr) {
  c->parser.emplace();
  c->parser->header_limit(kMaxHeaderBytes);
  c->parser->body_limit(boost::none);
  c->expectContinue = c->continueSent = c->responseStarted = c->closeAfterReply = false;

  boost::beast::error_code ec;
  http::read_header(c->socket, c->buffer, *c->parser, ec);
  if (ec == http::error::header_limit) {
    (void)c->socket.WriteAll(rejection("431 Request Header Fields Too Large"));
    return false;
  }
  if (ec == http::error::partial_message || ec == boost::asio::error::eof) return false;
  if (ec) {
    (void)c->socket.WriteAll(rejection("400 Bad Request"));
    return false;
  }
  auto request = makeRequest(c, remoteAddr);
  if (!request) {
    (void)c->socket.WriteAll(rejection("400 Bad Request: " + request.error().message()));
    return false;
  }
  Request& r = *request;
  const std::string expect = r.header("Expect");
  if (!expect.empty()) {
    if (!base::EqualFold(expect, "100-continue") || r.proto != "HTTP/1.1") {
      (void)c->socket.WriteAll("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return false;
    }
    c->expectContinue = !c->parser->is_done();
  }
  r.setBodySource(ParserBodySource(c));
  r.setGoneProbe([c] { return c->peerGone.load() || pollGone(c->probeFd.load()); });

  ServerResponseWriter::Options options;
  options.isHead = r.method == "HEAD";
  options.http10 = c->parser->get().version() < 11;
  options.clientWantsClose = !c->parser->keep_alive();
  options.shuttingDown = &shuttingDown;
  ServerResponseWriter w(c, options);
  runHandler(w, r);
  if (c->hijacked) return false;
  const bool reusable = w.Finish();
  if (!reusable || c->closeAfterReply || shuttingDown) return false;
  // The handler may have replied without touching the body; whatever is left
  // of it must go before the next request can be parsed.
  return DrainBody(*c) == DrainResult::Done;
}

void Server::Impl::runHandler(ResponseWriter& w, Request& r) {
  try {
    handler(w, r);
  } catch (const std::exception& e) {
    reportError(fmt::format("http: panic serving {}: {}", r.remoteAddr, e.what()));
    w.Abort();
  } catch (...) {
    reportError(fmt::format("http: panic serving {}: unknown exception", r.remoteAddr));
    w.Abort();
  }
}

void Server::Impl::reportError(std::string_view text) {
  if (errorLog) errorLog(text);
}

bool Server::Impl::markIdle(uint64_t id) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  if (auto it = conns.find(id); it != conns.end()) it->second.idle = true;
  return true;
}

void Server::Impl::markActive(uint64_t id) {
  std::lock_guard lock(mu);
  if (auto it = conns.find(id); it != conns.end()) it->second.idle = false;
}

void Server::Impl::forget(uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
  cv.notify_all();
}

void Server::Impl::wake() {
  const uint64_t one = 1;
  if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
}

void Server::Impl::beginShutdown(bool closeActiveToo) {
  std::lock_guard lock(mu);
  shuttingDown = true;
  wake();
  if (!accepting) listener.Close();
  for (const auto& [id, tracked] : conns) {
    // Shutting the socket down wakes the thread blocked on it; the descriptor
    // itself is closed by that thread, after it has left the table.
    if (tracked.idle || closeActiveToo) ::shutdown(tracked.fd, SHUT_RDWR);
  }
}

Server::Server(std::string address, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(handler))) {}

Server::~Server() {
  impl_->beginShutdown(true);
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->connectionThreads == 0 && !impl_->accepting; });
}

base::Status Server::ListenAndServe() {
  if (auto st = Listen(); !st) return st;
  return Serve();
}

base::Status Server::Listen() { return impl_->listen(); }

base::Status Server::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  return impl->serve();
}

uint16_t Server::Port() const { return impl_->port; }

void Server::SetErrorLog(std::function<void(std::string_view)> log) { impl_->errorLog = std::move(log); }

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->beginShutdown(false);
  std::unique_lock lock(impl_->mu);
  const bool done =
      impl_->cv.wait_until(lock, deadline, [&] { return impl_->conns.empty() && !impl_->accepting; });
  if (!done) return base::Fail("context deadline exceeded");
  return base::Ok();
}

}  // namespace net
