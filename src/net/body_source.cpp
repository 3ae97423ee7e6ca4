#include <algorithm>
#include <chrono>

#include <boost/beast/http/read.hpp>

#include "net/body_reader.h"
#include "net/conn_state.h"

namespace net {

namespace http = boost::beast::http;

namespace {

// Beyond this much unread body a connection is closed rather than cleared.
constexpr size_t kMaxDropBytes = 256 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

using Clock = std::chrono::steady_clock;

// How long the next read may wait: a live body as long as it may fall silent;
// any other as long as keeps it at the minimum rate over all the time waited
// for it (the grace period at least), and never past the body's own
// deadline. The deadline may have passed already: the read then takes only
// what is there.
Clock::time_point paceDeadline(const ConnState& c, Clock::time_point now) {
  const BodyPace& pace = c.pace;
  if (c.liveBody) return pace.liveIdleTimeout.count() > 0 ? now + pace.liveIdleTimeout : Clock::time_point::max();
  if (pace.minRate == 0) return Clock::time_point::max();
  const Clock::duration earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(c.bodyBytes) / static_cast<double>(pace.minRate)));
  return now + std::max<Clock::duration>(pace.grace, earned) - c.bodyWaited;
}

Clock::time_point bodyReadDeadline(const ConnState& c, Clock::time_point now) {
  return std::min(paceDeadline(c, now), c.bodyDeadline);
}

// Reads body bytes through the parser into buf; 0 at the end of the body.
// Unless waitForClient, only bytes that have already come are taken: a read
// that would have to wait fails as one past its deadline does.
base::Result<size_t> readBodySome(ConnState& c, char* buf, size_t size, bool waitForClient = true) {
  if (c.hijacked) return base::Fail("http: connection has been hijacked");
  RequestParser& parser = *c.parser;
  if (parser.is_done()) return size_t{0};
  if (c.expectContinue && !c.continueSent && !c.responseStarted) {
    c.continueSent = true;
    if (auto st = c.socket.WriteAll(kContinue); !st) {
      c.peerGone = true;
      return std::unexpected(st.error());
    }
  }
  while (true) {
    parser.get().body().data = buf;
    parser.get().body().size = size;
    boost::beast::error_code ec;
    const Clock::time_point start = Clock::now();
    c.socket.SetReadDeadline(waitForClient ? bodyReadDeadline(c, start) : start);
    {
      ClientWait waiting(c);
      http::read_some(c.socket, c.buffer, parser, ec);
    }
    c.socket.ClearReadLimits();
    c.bodyWaited += Clock::now() - start;
    const size_t n = size - parser.get().body().size;
    c.bodyBytes += n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      c.closeAfterReply = true;
      if (n > 0) return n;  // the error shows again on the next read
      if (ec == boost::asio::error::timed_out) return base::Fail(c.liveBody ? kBodySilent : kBodyTooSlow);
      if (ec == http::error::partial_message || ec == boost::asio::error::eof) {
        c.peerGone = true;
        return base::Fail("unexpected EOF");
      }
      return base::Failf("http: {}", ec.message());
    }
    if (n > 0 || parser.is_done()) return n;
  }
}

class ParserReader : public BodyReader {
 public:
  explicit ParserReader(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
  base::Result<size_t> Read(char* buf, size_t size) override { return readBodySome(*state_, buf, size); }

 private:
  std::shared_ptr<ConnState> state_;
};

class ParserSource : public BodySource {
 public:
  explicit ParserSource(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
  std::unique_ptr<BodyReader> Open(size_t limit) override {
    // A body over the limit is left unread: the connection cannot be reused.
    return LimitBody(std::make_unique<ParserReader>(state_), limit, [s = state_] { s->closeAfterReply = true; });
  }
  void SetLive() override { state_->liveBody = true; }
  void SetDeadline(std::chrono::steady_clock::time_point deadline) override { state_->bodyDeadline = deadline; }

 private:
  std::shared_ptr<ConnState> state_;
};

}  // namespace

std::shared_ptr<BodySource> ParserBodySource(std::shared_ptr<ConnState> state) {
  return std::make_shared<ParserSource>(std::move(state));
}

bool DropArrivedBody(ConnState& c) {
  if (c.hijacked || c.parser->is_done()) return true;
  // Never provoke the body of a client that still waits for permission.
  if (c.expectContinue && !c.continueSent) return false;
  char scratch[16 * 1024];
  size_t dropped = 0;
  while (dropped <= kMaxDropBytes) {
    auto n = readBodySome(c, scratch, sizeof scratch, false);
    if (!n) return false;
    if (*n == 0) return true;
    dropped += *n;
  }
  return false;
}

}  // namespace net
