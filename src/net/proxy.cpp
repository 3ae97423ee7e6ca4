#include "net/proxy.h"

#include <poll.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "net/response_writer.h"
#include "net/socket.h"
#include "net/tcp_conn.h"

namespace net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto kUpstreamDialTimeout = std::chrono::seconds(30);
constexpr auto kTunnelDialTimeout = std::chrono::seconds(10);
constexpr size_t kCopyBufferSize = 32 * 1024;
// What an upstream connection reads at once: a small reply arrives in one
// read with its header; a streamed body gets larger reads (below).
constexpr size_t kReadBufferSize = 8 * 1024;
constexpr size_t kStreamReadBufferSize = 64 * 1024;
constexpr uint32_t kMaxUpstreamHeaderBytes = 1 << 20;
// An idle connection used this recently is taken without asking the system
// whether the upstream has closed it.
constexpr auto kRecentlyUsed = std::chrono::seconds(1);

using ResponseParser = http::response_parser<http::buffer_body>;

// One connection to the upstream with the buffers it reads into; both stay
// with it while it waits in the idle pool, so a reused connection allocates
// nothing.
struct UpstreamConn {
  Socket socket;
  beast::flat_buffer buffer;
  std::string relay;  // body pieces on their way to the client
  Clock::time_point idleSince;
};

// Headers that describe one connection, not the message: never forwarded.
constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

bool isHopByHop(std::string_view name, const std::vector<std::string>& connectionListed) {
  for (std::string_view h : kHopByHop) {
    if (base::EqualFold(name, h)) return true;
  }
  for (const std::string& listed : connectionListed) {
    if (base::EqualFold(name, listed)) return true;
  }
  return false;
}

// The header names a Connection header lists ("Connection: keep-alive, X-Foo").
template <class Values>
std::vector<std::string> connectionTokens(const Values& connectionValues) {
  std::vector<std::string> tokens;
  for (const auto& value : connectionValues) {
    for (const std::string& part : base::Split(std::string_view(value.data(), value.size()), ",")) {
      const std::string_view token = base::TrimSpace(part);
      if (!token.empty()) tokens.emplace_back(token);
    }
  }
  return tokens;
}

std::string_view clientIP(std::string_view remoteAddr) {
  const size_t colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

enum class BodyFraming { None, Length, Chunked };

BodyFraming requestFraming(const Request& r) {
  const std::string te = r.header("Transfer-Encoding");
  if (!te.empty() && base::Contains(base::ToLower(te), "chunked")) return BodyFraming::Chunked;
  const std::string cl = std::string(base::TrimSpace(r.header("Content-Length")));
  if (!cl.empty()) return BodyFraming::Length;
  return BodyFraming::None;
}

void appendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head.append(": ");
  head.append(value);
  head.append("\r\n");
}

std::string outgoingHead(const Request& r, BodyFraming framing) {
  std::vector<std::string> listed;
  if (r.headers.Has("Connection")) listed = connectionTokens(r.headers.Values("Connection"));
  std::string head;
  head.reserve(256 + r.target.size() + r.headers.entries().size() * 48);
  head.append(r.method).append(" ").append(r.rawPath.empty() ? "/" : r.rawPath);
  if (!r.rawQuery.empty()) head.append("?").append(r.rawQuery);
  head.append(" HTTP/1.1\r\n");
  appendField(head, "Host", r.host);
  std::string forwardedFor;
  for (const auto& [name, value] : r.headers.entries()) {
    if (isHopByHop(name, listed)) continue;
    // The server already answered "Expect: 100-continue" towards the client.
    if (base::EqualFold(name, "Expect")) continue;
    if (base::EqualFold(name, "X-Forwarded-For")) {
      if (!forwardedFor.empty()) forwardedFor.append(", ");
      forwardedFor.append(value);
      continue;
    }
    if (base::EqualFold(name, "Content-Length") && framing != BodyFraming::Length) continue;
    appendField(head, name, value);
  }
  if (const std::string_view ip = clientIP(r.remoteAddr); !ip.empty()) {
    if (!forwardedFor.empty()) forwardedFor.append(", ");
    forwardedFor.append(ip);
  }
  if (!forwardedFor.empty()) appendField(head, "X-Forwarded-For", forwardedFor);
  if (framing == BodyFraming::Chunked) head.append("Transfer-Encoding: chunked\r\n");
  head.append("\r\n");
  return head;
}

// Streams the client's body to the upstream. Fails when the client's body
// breaks off or the upstream stops taking it.
base::Status sendBody(Request& r, Socket& upstream, BodyFraming framing) {
  if (framing == BodyFraming::None) return base::Ok();
  BodyReader& body = r.bodyStream(SIZE_MAX);
  std::string buf(kCopyBufferSize, '\0');
  while (true) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const std::string_view data(buf.data(), *n);
    if (framing == BodyFraming::Chunked) {
      if (auto st = upstream.WriteAll(fmt::format("{:x}\r\n", data.size())); !st) return st;
      if (auto st = upstream.WriteAll(data); !st) return st;
      if (auto st = upstream.WriteAll("\r\n"); !st) return st;
    } else if (auto st = upstream.WriteAll(data); !st) {
      return st;
    }
  }
  if (framing == BodyFraming::Chunked) return upstream.WriteAll("0\r\n\r\n");
  return base::Ok();
}

enum class HeaderResult { Ok, Failed, TimedOut, ClientGone };

// Reads the upstream's final reply header, skipping interim 1xx replies.
HeaderResult readReplyHeader(UpstreamConn& upstream, std::optional<ResponseParser>& parser, bool isHead,
                             std::string& error) {
  while (true) {
    parser.emplace();
    parser->header_limit(kMaxUpstreamHeaderBytes);
    parser->body_limit(boost::none);
    if (isHead) parser->skip(true);
    beast::error_code ec;
    try {
      http::read_header(upstream.socket, upstream.buffer, *parser, ec);
    } catch (const std::length_error&) {
      // Beast keeps a field's name and value in 16 bits of length.
      ec = http::error::header_limit;
    }
    if (ec == boost::asio::error::timed_out) {
      error = "timeout awaiting reply header";
      return HeaderResult::TimedOut;
    }
    if (ec == boost::asio::error::connection_aborted) return HeaderResult::ClientGone;
    if (ec == http::error::header_limit) {
      error = "reply header too large";
      return HeaderResult::Failed;
    }
    if (ec) {
      error = ec == http::error::end_of_stream || ec == boost::asio::error::eof ? "EOF" : ec.message();
      return HeaderResult::Failed;
    }
    const int status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) return HeaderResult::Ok;
  }
}

// Copies the upstream's reply header onto the writer. Headers the writer
// already holds (the CORS headers of the origin check) stay as they are and
// replace the upstream's headers of the same name.
void copyReplyHeader(const ResponseParser::value_type& reply, Header& out) {
  std::vector<std::string> listed;
  if (reply.count(http::field::connection) > 0) {
    std::vector<std::string_view> connectionValues;
    for (auto [it, end] = reply.equal_range(http::field::connection); it != end; ++it) {
      connectionValues.emplace_back(it->value().data(), it->value().size());
    }
    listed = connectionTokens(connectionValues);
  }
  const size_t preset = out.entries().size();
  for (const auto& field : reply) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (isHopByHop(name, listed)) continue;
    bool replaced = false;
    for (size_t i = 0; i < preset && !replaced; ++i) replaced = base::EqualFold(out.entries()[i].first, name);
    if (replaced) continue;
    out.Add(name, std::string(field.value()));
  }
}

// Relays the reply body as it arrives, flushing each piece so live streams
// reach the client without delay. Returns whether the whole body was relayed.
bool relayBody(ResponseWriter& w, UpstreamConn& upstream, ResponseParser& parser) {
  const auto length = parser.content_length();
  const size_t want = length && *length < kCopyBufferSize ? static_cast<size_t>(*length) : kCopyBufferSize;
  if (upstream.relay.size() < want) upstream.relay.resize(want);
  if (!length || *length > upstream.buffer.capacity()) upstream.buffer.reserve(kStreamReadBufferSize);
  std::string& buf = upstream.relay;
  while (!parser.is_done()) {
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    beast::error_code ec;
    http::read_some(upstream.socket, upstream.buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    const size_t n = buf.size() - parser.get().body().size;
    if (n > 0) {
      if (!w.Write(std::string_view(buf.data(), n))) return false;  // the client is gone
      // A body that is complete goes out with the reply when the handler
      // returns; one still coming is sent as it arrives.
      if (!parser.is_done()) w.Flush();
    }
    if (ec) {
      // The upstream broke off, or the client left: the client must not take
      // the body as complete.
      w.Abort();
      return false;
    }
  }
  return true;
}

// Whether an idle connection is still usable: the upstream has neither closed
// it nor sent anything unasked.
bool idleConnectionUsable(const Socket& socket) {
  pollfd p{socket.fd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The client's connection, watched while the upstream is awaited; -1 when the
// writer has none (a test's recorder).
int clientDescriptor(ResponseWriter& w) {
  auto* server = dynamic_cast<ServerResponseWriter*>(&w);
  return server == nullptr ? -1 : server->ClientFd();
}

}  // namespace

struct ReverseProxy::Shared {
  Shared(std::string upstream, ProxyOptions options) : upstream(std::move(upstream)), options(std::move(options)) {
    addressOk = static_cast<bool>(SplitHostPort(this->upstream, host, port));
  }

  // The most recently used connection first: it is the least likely to have
  // been closed by the upstream meanwhile. Whether it was is asked of the
  // system only when a failure could not be retried (a request with a body)
  // or the connection has idled for a while.
  std::unique_ptr<UpstreamConn> Take(bool retryable) {
    const auto now = Clock::now();
    while (true) {
      std::unique_ptr<UpstreamConn> candidate;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) return nullptr;
        candidate = std::move(idle.back());
        idle.pop_back();
      }
      const bool recent = now - candidate->idleSince < kRecentlyUsed;
      if ((retryable && recent) || idleConnectionUsable(candidate->socket)) return candidate;
    }
  }

  void Put(std::unique_ptr<UpstreamConn> conn) {
    conn->socket.ClearReadLimits();
    if (conn->buffer.capacity() > kStreamReadBufferSize) conn->buffer.shrink_to_fit();
    const auto now = Clock::now();
    conn->idleSince = now;
    std::deque<std::unique_ptr<UpstreamConn>> expired;  // closed after the lock is released
    std::lock_guard lock(mu);
    while (!idle.empty() && now - idle.front()->idleSince > options.idleConnectionTimeout) {
      expired.push_back(std::move(idle.front()));
      idle.pop_front();
    }
    if (idle.size() < options.maxIdleConnections) idle.push_back(std::move(conn));
  }

  void Report(std::string_view error) const {
    if (options.errorLog) options.errorLog(fmt::format("http: proxy error: {}", error));
  }

  const std::string upstream;
  const ProxyOptions options;
  std::string host, port;
  bool addressOk = false;

  std::mutex mu;
  std::deque<std::unique_ptr<UpstreamConn>> idle;  // oldest at the front
};

ReverseProxy::ReverseProxy(std::string upstream, ProxyOptions options)
    : shared_(std::make_shared<Shared>(std::move(upstream), std::move(options))) {}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  Shared& shared = *shared_;
  if (!shared.addressOk) {
    shared.Report(fmt::format("bad upstream address {}", shared.upstream));
    w.WriteHeader(502);
    return;
  }
  const BodyFraming framing = requestFraming(r);
  const std::string head = outgoingHead(r, framing);
  const int clientFd = clientDescriptor(w);
  std::unique_ptr<UpstreamConn> upstream;
  std::optional<ResponseParser> parser;
  HeaderResult result = HeaderResult::Failed;
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = attempt == 0 && (upstream = shared.Take(framing == BodyFraming::None)) != nullptr;
    if (!reused) {
      auto dialed = DialTCP(shared.host, shared.port, kUpstreamDialTimeout);
      if (!dialed) {
        error = dialed.error().message();
        break;
      }
      upstream = std::make_unique<UpstreamConn>();
      upstream->socket = std::move(*dialed);
      upstream->buffer.reserve(kReadBufferSize);
    }
    upstream->socket.SetReadWatch(clientFd);
    // An upstream that stops reading the body early may still have replied
    // (413, 401): its reply is relayed if it can be read.
    if (upstream->socket.WriteAll(head)) (void)sendBody(r, upstream->socket, framing);
    upstream->socket.SetReadDeadline(Clock::now() + shared.options.replyHeaderTimeout);
    result = readReplyHeader(*upstream, parser, r.method == "HEAD", error);
    upstream->socket.SetReadDeadline(Clock::time_point::max());
    // Only a reused connection that the upstream had closed meanwhile, with
    // no body consumed, is worth a second try.
    if (result != HeaderResult::Failed || !reused || framing != BodyFraming::None) break;
    upstream.reset();
  }
  if (result == HeaderResult::ClientGone) {
    w.Abort();
    return;
  }
  if (result != HeaderResult::Ok) {
    shared.Report(upstream ? fmt::format("{} {}: {}", r.method, shared.upstream, error) : error);
    w.WriteHeader(502);
    return;
  }
  copyReplyHeader(parser->get(), w.Header());
  w.WriteHeader(parser->get().result_int());
  const bool complete = parser->is_done() || relayBody(w, *upstream, *parser);
  if (complete && parser->keep_alive() && upstream->buffer.size() == 0) shared.Put(std::move(upstream));
}

void ProxyWebSocket(ResponseWriter& w, Request& r, const std::string& upstream) {
  std::string host, port;
  auto dialed = SplitHostPort(upstream, host, port) ? Dial(host, port, kTunnelDialTimeout)
                                                    : base::Result<std::unique_ptr<Conn>>(base::Fail("bad address"));
  if (!dialed) {
    WriteError(w, "Could not connect to worker", 503);
    return;
  }
  std::unique_ptr<Conn> upstreamConn = std::move(*dialed);
  if (!w.CanHijack()) {
    WriteError(w, "Webserver doesn't support hijacking", 500);
    upstreamConn->Close();
    return;
  }
  auto hijacked = w.Hijack();
  if (!hijacked) {
    WriteError(w, hijacked.error().message(), hijacked.error().Is(kTooManyTakenOver) ? 503 : 500);
    upstreamConn->Close();
    return;
  }
  std::unique_ptr<Conn> clientConn = std::move(*hijacked);

  // The request as it came, in HTTP/1.1 form; its body (if any) follows in
  // the client's byte stream and travels with the copy below.
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.method, r.target, r.host);
  for (const auto& [name, value] : r.headers.entries()) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  if (!upstreamConn->Write(head)) {
    clientConn->Close();
    upstreamConn->Close();
    return;
  }

  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  auto copy = [&](Conn& from, Conn& to) {
    std::string buf(kCopyBufferSize, '\0');
    while (true) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      if (!to.Write(std::string_view(buf.data(), *n))) break;
    }
    std::lock_guard lock(mu);
    ++finished;
    cv.notify_all();
  };
  std::thread toUpstream, toClient;
  try {
    toUpstream = std::thread(copy, std::ref(*clientConn), std::ref(*upstreamConn));
    toClient = std::thread(copy, std::ref(*upstreamConn), std::ref(*clientConn));
  } catch (const std::system_error&) {
    // No thread to spare: the tunnel cannot run. Closing both ends the copy
    // that did start, which must end before its state goes.
    clientConn->Close();
    upstreamConn->Close();
    if (toUpstream.joinable()) toUpstream.join();
    throw;
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished > 0; });
  }
  // Whichever side ended first ends the tunnel; closing both ends the other copy.
  clientConn->Close();
  upstreamConn->Close();
  toUpstream.join();
  toClient.join();
}

}  // namespace net
