#include "net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "net/conn_state.h"
#include "net/response_writer.h"
#include "net/url.h"

namespace net {

namespace http = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxHeaderBytes = 1 << 20;
// At the connection limit, a request whose client has kept it waiting this
// long for its next bytes may be closed to make room; a client that sends
// its request at once never waits that long.
constexpr Clock::duration kStalledAfter = std::chrono::milliseconds(100);
constexpr auto kRoomCheckInterval = std::chrono::milliseconds(20);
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

// Closes after a refusal sent before anything of the request was read
// beyond its header: whatever else the client has already sent is dropped
// without waiting for more, so that a flood of refused connections holds no
// thread for the lingering close.
void closeAtOnce(Socket& socket) {
  ::shutdown(socket.fd(), SHUT_WR);
  char scratch[16 * 1024];
  for (int reads = 0; reads < 4 && ::recv(socket.fd(), scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++reads) {
  }
  socket.Close();
}

// Whether the bytes hold a whole request header that asks for a WebSocket.
bool isWebSocketUpgradeHead(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(bytes.size()));
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return false;
  Header upgrade;
  for (const auto& field : parser.get()) {
    if (field.name() == http::field::upgrade) upgrade.Add("Upgrade", std::string(field.value()));
  }
  return upgrade.HasToken("Upgrade", "websocket");
}

bool pollGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Each connection holds a descriptor, and a forwarded request a second one:
// the limit leaves the process room for its files, processes and upstreams.
size_t connectionLimit(size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  return std::max<size_t>(1, std::min<size_t>(wanted, files.rlim_cur / 4));
}

// A request may carry its body chunked, or with a length; any other coding
// (or a list of them) would leave its end unknown, and the next request on
// the connection would start inside it.
bool plainChunkedOrNone(const RequestParser::value_type& msg) {
  std::string codings;
  for (const auto& field : msg) {
    if (field.name() != http::field::transfer_encoding) continue;
    if (!codings.empty()) return false;
    codings = std::string(base::TrimSpace(field.value()));
    if (codings.empty()) return false;
  }
  return codings.empty() || base::EqualFold(codings, "chunked");
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  // A connection as the server tracks it. Its thread flips `idle` without
  // the lock (once per request); whoever closes idle connections sets its
  // own flag first and then looks, so that one of the two sees the other.
  struct Tracked {
    Tracked(int fd, std::shared_ptr<ConnState> state) : fd(fd), state(std::move(state)) {}
    const int fd;
    const std::shared_ptr<ConnState> state;
    std::atomic<bool> idle{true};
  };

  Impl(std::string address, Handler handler, ServerOptions options)
      : address(std::move(address)),
        handler(std::move(handler)),
        options(options),
        maxConnections(connectionLimit(options.maxConnections)),
        maxTakenOver(std::max<size_t>(1, std::min(options.maxTakenOver, maxConnections / 2))) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  base::Status listen();
  base::Status serve();
  bool waitForRoom();
  void makeRoomLocked();
  bool admit(int fd);
  void startConnection(Socket socket);
  void runConnection(uint64_t id, Tracked& tracked);
  void serveConnection(uint64_t id, Tracked& tracked);
  bool serveRequest(const std::shared_ptr<ConnState>& c, const std::string& remoteAddr,
                    std::chrono::steady_clock::time_point headerDeadline);
  base::Result<Request> makeRequest(const std::shared_ptr<ConnState>& c, const std::string& remoteAddr);
  void runHandler(ResponseWriter& w, Request& r);
  void reportError(std::string_view text);

  bool markIdle(Tracked& tracked);
  bool roomToTakeOver();
  bool refusedUpgradeAtAccept(int fd);
  bool takeOver(uint64_t id);
  void forget(uint64_t id);
  void beginShutdown(bool closeActiveToo);
  void wake();

  const std::string address;
  const Handler handler;
  const ServerOptions options;
  const size_t maxConnections;
  const size_t maxTakenOver;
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
  size_t connectionThreads = 0;  // hijacked ones included
  size_t takenOver = 0;          // hijacked connections whose threads still run
  size_t closingForRoom = 0;     // connections closed to make room whose threads still run
  bool limitReported = false;    // the limit was reached and not yet left
  bool takeOverLimitReported = false;  // the same for connections taken over
  std::atomic<bool> waitingForRoom{false};  // a new connection waits for one to end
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
    if (!waitForRoom()) break;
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
    if (!admit(fd)) {
      ::close(fd);
      continue;
    }
    if (refusedUpgradeAtAccept(fd)) continue;
    PrepareAccepted(fd);
    startConnection(Socket(fd));
  }
  std::lock_guard lock(mu);
  accepting = false;
  listener.Close();
  cv.notify_all();
  return result;
}

// At the connection limit, new connections wait in the listen queue until a
// connection ends. Connections that wait for their clients make room: those
// idling between requests, the way a busy server gives up its kept-alive
// connections, and then, one for each newcomer, the request that has waited
// longest for the rest of its header or body, so that clients holding
// connections open with a trickle of bytes cannot keep everyone else out.
bool Server::Impl::waitForRoom() {
  std::unique_lock lock(mu);
  if (connectionThreads < maxConnections) {
    limitReported = false;
    return !shuttingDown;
  }
  if (!limitReported) {
    limitReported = true;
    lock.unlock();
    reportError(fmt::format("http: {} connections open, the limit; new connections wait", maxConnections));
    lock.lock();
  }
  // Connections that finish a request meanwhile close instead of idling.
  waitingForRoom = true;
  while (connectionThreads >= maxConnections && !shuttingDown) {
    makeRoomLocked();
    // A closed connection's thread usually ends at once; one that does not
    // (its handler is busy) is passed over next time.
    cv.wait_for(lock, kRoomCheckInterval);
  }
  waitingForRoom = false;
  return !shuttingDown;
}

// One connection closed for each one that is wanted: connections already
// closed to make room count until their threads have ended.
void Server::Impl::makeRoomLocked() {
  if (connectionThreads - closingForRoom < maxConnections) return;
  const int64_t now = Clock::now().time_since_epoch().count();
  const Tracked* longest = nullptr;
  int64_t longestSince = 0;
  bool closedIdle = false;
  const auto close = [this](const Tracked& tracked) {
    tracked.state->evicted = true;
    ++closingForRoom;
    ::shutdown(tracked.fd, SHUT_RDWR);
  };
  for (const auto& [id, tracked] : conns) {
    if (tracked.state->evicted) continue;
    if (tracked.idle) {
      close(tracked);
      closedIdle = true;
      continue;
    }
    const int64_t since = tracked.state->clientWaitSince;
    if (since == 0 || now - since < kStalledAfter.count()) continue;
    if (longest == nullptr || since < longestSince) {
      longest = &tracked;
      longestSince = since;
    }
  }
  if (!closedIdle && longest != nullptr) close(*longest);
}

bool Server::Impl::admit(int fd) {
  if (!options.admitConnection) return true;
  try {
    return options.admitConnection(fd);
  } catch (const std::exception& e) {
    reportError(fmt::format("http: admission check failed: {}", e.what()));
    return false;
  }
}

void Server::Impl::startConnection(Socket socket) {
  auto state = std::make_shared<ConnState>();
  state->pace = BodyPace{options.minBodyRate, options.bodyRateGrace, options.liveBodyIdleTimeout};
  const int fd = socket.fd();
  state->socket = std::move(socket);
  uint64_t id = 0;
  Tracked* tracked = nullptr;  // stays until the connection's thread forgets it
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return;
    id = nextId++;
    tracked = &conns.try_emplace(id, fd, state).first->second;
    ++connectionThreads;
  }
  try {
    std::thread([self = shared_from_this(), id, tracked, state] {
      self->runConnection(id, *tracked);
      std::lock_guard lock(self->mu);
      --self->connectionThreads;
      if (state->hijacked) --self->takenOver;
      if (state->evicted) --self->closingForRoom;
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

// Nothing a client sends may end the process: whatever escapes the
// connection's work is reported and ends only that connection.
void Server::Impl::runConnection(uint64_t id, Tracked& tracked) {
  const std::string remoteAddr = tracked.state->socket.PeerAddress();
  try {
    serveConnection(id, tracked);
    return;
  } catch (const std::exception& e) {
    reportError(fmt::format("http: connection from {} failed: {}", remoteAddr, e.what()));
  } catch (...) {
    reportError(fmt::format("http: connection from {} failed: unknown exception", remoteAddr));
  }
  forget(id);
}

void Server::Impl::serveConnection(uint64_t id, Tracked& tracked) {
  const std::shared_ptr<ConnState> c = tracked.state;
  // Beast reads no more than the buffer's free capacity: this is the size of
  // each read of a request body.
  c->buffer.reserve(kReadBufferSize);
  c->probeFd = c->socket.fd();
  c->onHijack = [this, id] { return takeOver(id); };
  const std::string remoteAddr = c->socket.PeerAddress();
  // The first request's header time runs from the connection's start.
  Clock::time_point headerDeadline = Clock::now() + options.headerTimeout;
  bool first = true;
  while (true) {
    if (c->buffer.size() == 0) {
      // Waiting for the next request: idle, closed by a shutdown, by the idle
      // time limit, or to make room at the connection limit.
      if (!markIdle(tracked)) break;
      const auto wait = first ? std::chrono::ceil<std::chrono::milliseconds>(headerDeadline - Clock::now())
                              : options.idleTimeout;
      boost::system::error_code ec;
      const size_t n = c->socket.ReadWithin(c->buffer.prepare(kFirstReadSize), wait, ec);
      if (ec) break;
      c->buffer.commit(n);
      if (!first) headerDeadline = Clock::now() + options.headerTimeout;
    } else if (!first) {
      headerDeadline = Clock::now() + options.headerTimeout;  // a request sent right behind the last one
    }
    first = false;
    tracked.idle = false;
    if (!serveRequest(c, remoteAddr, headerDeadline)) break;
  }
  if (c->hijacked) return;
  c->probeFd = -1;
  forget(id);
  if (c->closeAtOnce) {
    closeAtOnce(c->socket);
  } else {
    lingeringClose(c->socket);
  }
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
    if (field.name() == http::field::host) {
      // Two of them could route the request by one and check it by the other.
      if (hasHost) return base::Fail("too many Host headers");
      r.host = std::string(field.value());
      hasHost = true;
      continue;
    }
    r.headers.Add(std::string_view(field.name_string()), std::string(field.value()));
  }
  if (!authority.empty()) r.host = authority;
  if (!hasHost && authority.empty() && msg.version() >= 11) return base::Fail("missing required Host header");
  return r;
}

bool Server::Impl::serveRequest(const std::shared_ptr<ConnState>& c, const std::string& remoteAddr,
                                std::chrono::steady_clock::time_point headerDeadline) {
  c->parser.emplace();
  c->parser->header_limit(kMaxHeaderBytes);
  c->parser->body_limit(boost::none);
  c->expectContinue = c->continueSent = c->responseStarted = c->closeAfterReply = c->closeAtOnce = false;
  c->liveBody = false;
  c->bodyDeadline = std::chrono::steady_clock::time_point::max();
  c->bodyWaited = {};
  c->bodyBytes = 0;

  boost::beast::error_code ec;
  c->socket.SetReadDeadline(headerDeadline);
  try {
    ClientWait waiting(*c);
    http::read_header(c->socket, c->buffer, *c->parser, ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value in 16 bits of length and throws
    // for a longer one.
    ec = http::error::header_limit;
  }
  c->socket.ClearReadLimits();
  if (ec == http::error::header_limit) {
    (void)c->socket.WriteAll(rejection("431 Request Header Fields Too Large"));
    return false;
  }
  if (ec == boost::asio::error::timed_out) {
    (void)c->socket.WriteAll(rejection("408 Request Timeout"));
    return false;
  }
  if (ec == http::error::partial_message || ec == boost::asio::error::eof) return false;
  if (ec) {
    (void)c->socket.WriteAll(rejection("400 Bad Request"));
    return false;
  }
  if (!plainChunkedOrNone(c->parser->get())) {
    (void)c->socket.WriteAll(rejection("400 Bad Request: unsupported transfer encoding"));
    return false;
  }
  auto request = makeRequest(c, remoteAddr);
  if (!request) {
    (void)c->socket.WriteAll(rejection("400 Bad Request: " + request.error().message()));
    return false;
  }
  Request& r = *request;
  // An upgrade that could not be taken over is refused before any handler,
  // handshake or log line is spent on it.
  if (r.headers.HasToken("Upgrade", "websocket") && !roomToTakeOver()) {
    (void)c->socket.WriteAll(rejection("503 Service Unavailable"));
    c->closeAtOnce = true;
    return false;
  }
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
  // A handler that read its body while it replied may have left some of it;
  // whatever is left must go before the next request can be parsed. A body
  // still on its way is not waited for: the connection closes.
  return DropArrivedBody(*c);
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

bool Server::Impl::markIdle(Tracked& tracked) {
  tracked.idle = true;
  return !shuttingDown && !waitingForRoom;
}

bool Server::Impl::roomToTakeOver() {
  std::unique_lock lock(mu);
  if (takenOver < maxTakenOver) {
    takeOverLimitReported = false;
    return true;
  }
  if (takeOverLimitReported) return false;
  takeOverLimitReported = true;
  lock.unlock();
  reportError(fmt::format("http: {} connections taken over, the limit; further upgrades are refused", maxTakenOver));
  return false;
}

// At the cap of connections taken over, a WebSocket upgrade whose header
// has already arrived is answered by the acceptor itself: a client opening
// upgrades by the thousand gets no thread for any of them beyond the cap, and
// the acceptor stays free for everyone else. A header still on its way is
// left to the connection's thread, which refuses it the same way.
bool Server::Impl::refusedUpgradeAtAccept(int fd) {
  {
    std::lock_guard lock(mu);
    if (takenOver < maxTakenOver) return false;
  }
  char head[kFirstReadSize];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0 || !isWebSocketUpgradeHead(std::string_view(head, static_cast<size_t>(n)))) return false;
  if (!roomToTakeOver()) {
    const std::string reply = rejection("503 Service Unavailable");
    (void)!::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    Socket socket(fd);
    closeAtOnce(socket);
    return true;
  }
  return false;
}

bool Server::Impl::takeOver(uint64_t id) {
  std::lock_guard lock(mu);
  if (takenOver >= maxTakenOver) return false;
  ++takenOver;
  conns.erase(id);
  cv.notify_all();
  return true;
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
  cv.notify_all();
  wake();
  if (!accepting) listener.Close();
  for (const auto& [id, tracked] : conns) {
    // Shutting the socket down wakes the thread blocked on it; the descriptor
    // itself is closed by that thread, after it has left the table.
    if (tracked.idle || closeActiveToo) ::shutdown(tracked.fd, SHUT_RDWR);
  }
}

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(handler), options)) {}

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

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  impl_->beginShutdown(false);
  std::stop_callback wakeOnStop(stop, [impl = impl_.get()] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  const bool done = impl_->cv.wait_until(
      lock, deadline, [&] { return (impl_->conns.empty() && !impl_->accepting) || stop.stop_requested(); });
  if (impl_->conns.empty() && !impl_->accepting) return base::Ok();
  if (done) return base::Fail("context canceled");
  return base::Fail("context deadline exceeded");
}

}  // namespace net
