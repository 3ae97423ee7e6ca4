#include "net/proxy.h"

#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "net/socket.h"
#include "net/tcp_conn.h"

namespace net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto kUpstreamDialTimeout = std::chrono::seconds(30);
constexpr auto kTunnelDialTimeout = std::chrono::seconds(10);
constexpr size_t kCopyBufferSize = 32 * 1024;
constexpr uint32_t kMaxUpstreamHeaderBytes = 1 << 20;

using ResponseParser = http::response_parser<http::buffer_body>;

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
std::vector<std::string> connectionTokens(const std::vector<std::string>& connectionValues) {
  std::vector<std::string> tokens;
  for (const std::string& value : connectionValues) {
    for (const std::string& part : base::Split(value, ",")) {
      const std::string_view token = base::TrimSpace(part);
      if (!token.empty()) tokens.emplace_back(token);
    }
  }
  return tokens;
}

std::string clientIP(const std::string& remoteAddr) {
  std::string host, port;
  if (!SplitHostPort(remoteAddr, host, port)) return "";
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

std::string outgoingHead(const Request& r, BodyFraming framing) {
  const std::vector<std::string> listed = connectionTokens(r.headers.Values("Connection"));
  std::string target = r.rawPath.empty() ? "/" : r.rawPath;
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.method, target, r.host);
  std::vector<std::string> forwardedFor;
  for (const auto& [name, value] : r.headers.entries()) {
    if (isHopByHop(name, listed)) continue;
    // The server already answered "Expect: 100-continue" towards the client.
    if (base::EqualFold(name, "Expect")) continue;
    if (base::EqualFold(name, "X-Forwarded-For")) {
      forwardedFor.push_back(value);
      continue;
    }
    if (base::EqualFold(name, "Content-Length") && framing != BodyFraming::Length) continue;
    head += fmt::format("{}: {}\r\n", name, value);
  }
  if (const std::string ip = clientIP(r.remoteAddr); !ip.empty()) forwardedFor.push_back(ip);
  if (!forwardedFor.empty()) head += fmt::format("X-Forwarded-For: {}\r\n", base::Join(forwardedFor, ", "));
  if (framing == BodyFraming::Chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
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

// Reads the upstream's final reply header, skipping interim 1xx replies.
bool readReplyHeader(Socket& upstream, beast::flat_buffer& buffer, std::optional<ResponseParser>& parser,
                     bool isHead) {
  while (true) {
    parser.emplace();
    parser->header_limit(kMaxUpstreamHeaderBytes);
    parser->body_limit(boost::none);
    if (isHead) parser->skip(true);
    beast::error_code ec;
    http::read_header(upstream, buffer, *parser, ec);
    if (ec) return false;
    const int status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) return true;
  }
}

// Copies the upstream's reply header onto the writer. Headers the writer
// already holds (the CORS headers of the origin check) stay as they are and
// replace the upstream's headers of the same name.
void copyReplyHeader(const ResponseParser::value_type& reply, Header& out) {
  std::vector<std::string> connectionValues;
  for (const auto& field : reply) {
    if (base::EqualFold(field.name_string(), "Connection")) connectionValues.emplace_back(field.value());
  }
  const std::vector<std::string> listed = connectionTokens(connectionValues);
  std::set<std::string> preset;
  for (const auto& [name, value] : out.entries()) preset.insert(base::ToLower(name));
  for (const auto& field : reply) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (isHopByHop(name, listed)) continue;
    if (preset.contains(base::ToLower(name))) continue;
    out.Add(name, std::string(field.value()));
  }
}

// Relays the reply body as it arrives, flushing each piece so live streams
// reach the client without delay. Returns whether the whole body was relayed.
bool relayBody(ResponseWriter& w, Socket& upstream, beast::flat_buffer& buffer, ResponseParser& parser) {
  std::string buf(kCopyBufferSize, '\0');
  while (!parser.is_done()) {
    parser.get().body().data = buf.data();
    parser.get().body().size = buf.size();
    beast::error_code ec;
    http::read_some(upstream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    const size_t n = buf.size() - parser.get().body().size;
    if (n > 0) {
      if (!w.Write(std::string_view(buf.data(), n))) return false;  // the client is gone
      w.Flush();
    }
    if (ec) {
      // The upstream broke off: the client must not take the body as complete.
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

}  // namespace

struct ReverseProxy::IdlePool {
  static constexpr size_t kMaxIdle = 8;

  bool Take(Socket& out) {
    std::lock_guard lock(mu);
    while (!sockets.empty()) {
      Socket candidate = std::move(sockets.back());
      sockets.pop_back();
      if (idleConnectionUsable(candidate)) {
        out = std::move(candidate);
        return true;
      }
    }
    return false;
  }

  void Put(Socket socket) {
    std::lock_guard lock(mu);
    if (sockets.size() < kMaxIdle) sockets.push_back(std::move(socket));
  }

  std::mutex mu;
  std::vector<Socket> sockets;
};

ReverseProxy::ReverseProxy(std::string upstream)
    : upstream_(std::move(upstream)), idle_(std::make_shared<IdlePool>()) {}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string host, port;
  if (!SplitHostPort(upstream_, host, port)) {
    w.WriteHeader(502);
    return;
  }
  const BodyFraming framing = requestFraming(r);
  const std::string head = outgoingHead(r, framing);
  Socket upstream;
  beast::flat_buffer buffer;
  // Beast reads no more than the buffer's free capacity (512 bytes at least):
  // an empty buffer would relay the body in 512-byte pieces.
  buffer.reserve(kCopyBufferSize * 2);
  std::optional<ResponseParser> parser;
  bool replied = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = attempt == 0 && idle_->Take(upstream);
    if (!reused) {
      auto dialed = DialTCP(host, port, kUpstreamDialTimeout);
      if (!dialed) break;
      upstream = std::move(*dialed);
    }
    // An upstream that stops reading the body early may still have replied
    // (413, 401): its reply is relayed if it can be read.
    if (upstream.WriteAll(head)) (void)sendBody(r, upstream, framing);
    replied = readReplyHeader(upstream, buffer, parser, r.method == "HEAD");
    // Only a reused connection that the upstream had closed meanwhile, with
    // no body consumed, is worth a second try.
    if (replied || !reused || framing != BodyFraming::None) break;
    buffer.clear();
  }
  if (!replied) {
    w.WriteHeader(502);
    return;
  }
  copyReplyHeader(parser->get(), w.Header());
  w.WriteHeader(parser->get().result_int());
  const bool complete = parser->is_done() || relayBody(w, upstream, buffer, *parser);
  if (complete && parser->keep_alive() && buffer.size() == 0) idle_->Put(std::move(upstream));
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
    WriteError(w, hijacked.error().message(), 500);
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
  std::thread toUpstream(copy, std::ref(*clientConn), std::ref(*upstreamConn));
  std::thread toClient(copy, std::ref(*upstreamConn), std::ref(*clientConn));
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
