// Requests through the reverse proxy against the same requests sent straight
// to its upstream: small replies (where the extra hop's connection and
// parsing dominate) and a 100 MB streamed body (where the relay's copying
// does). Each iteration runs both paths; the counters give the time of each
// and their ratio (proxied / direct).

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "net/conn.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "net/router.h"
#include "net/server.h"

namespace {

constexpr size_t kStreamBytes = 100 * 1024 * 1024;
constexpr size_t kStreamPiece = 64 * 1024;

class RunningServer {
 public:
  explicit RunningServer(net::Handler handler) : server_("127.0.0.1:0", std::move(handler)) {
    if (!server_.Listen()) std::abort();
    served_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~RunningServer() {
    (void)server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    served_.wait();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  net::Server server_;
  std::future<base::Status> served_;
};

void upstreamHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.path == "/small") {
    w.Write("ok");
    return;
  }
  // A streamed reply: no length, flushed piece by piece like a live stream.
  const std::string piece(kStreamPiece, 's');
  for (size_t sent = 0; sent < kStreamBytes; sent += piece.size()) {
    if (!w.Write(piece)) return;
    w.Flush();
  }
}

struct Setup {
  RunningServer upstream{upstreamHandler};
  std::unique_ptr<RunningServer> front;
  Setup() {
    front = std::make_unique<RunningServer>(
        [proxy = net::ReverseProxy(upstream.address())](net::ResponseWriter& w, net::Request& r) {
          proxy.ServeHTTP(w, r);
        });
  }
  ~Setup() { front.reset(); }
};

Setup& servers() {
  static Setup setup;
  return setup;
}

// Seconds one GET takes, with the body counted and dropped.
double timedGet(const std::string& url, size_t expectBytes) {
  size_t received = 0;
  net::ClientRequest req;
  req.url = url;
  req.sink = [&](std::string_view data) -> base::Status {
    received += data.size();
    return base::Ok();
  };
  const auto start = std::chrono::steady_clock::now();
  auto res = net::Do(req);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!res || res->status != 200 || received != expectBytes) std::abort();
  return took.count();
}

void reportBoth(benchmark::State& state, double direct, double proxied, size_t bytesEach) {
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_us"] = direct / n * 1e6;
  state.counters["proxied_us"] = proxied / n * 1e6;
  state.counters["ratio"] = proxied / direct;
  if (bytesEach > 0) {
    state.counters["direct_MBps"] = static_cast<double>(bytesEach) * n / direct / 1e6;
    state.counters["proxied_MBps"] = static_cast<double>(bytesEach) * n / proxied / 1e6;
  }
}

// One keep-alive connection sending "GET /small" and reading replies framed
// by Content-Length, the way a browser reuses its connection.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(const std::string& address) {
    const size_t colon = address.rfind(':');
    auto conn = net::Dial(address.substr(0, colon), address.substr(colon + 1), std::chrono::seconds(5));
    if (!conn) std::abort();
    conn_ = std::move(*conn);
  }

  double timedGet() {
    const auto start = std::chrono::steady_clock::now();
    if (!conn_->Write("GET /small HTTP/1.1\r\nHost: bench\r\n\r\n")) std::abort();
    readReply();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
  }

 private:
  void readReply() {
    size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    const size_t at = pending_.find("Content-Length: ");
    if (at == std::string::npos || at > headerEnd) std::abort();
    const size_t length = std::stoul(pending_.substr(at + 16));
    const size_t total = headerEnd + 4 + length;
    while (pending_.size() < total) fill();
    pending_.erase(0, total);
  }
  void fill() {
    char buf[4096];
    auto n = conn_->Read(buf, sizeof buf);
    if (!n || *n == 0) std::abort();
    pending_.append(buf, *n);
  }

  std::unique_ptr<net::Conn> conn_;
  std::string pending_;
};

void BM_SmallRepliesKeepAlive(benchmark::State& state) {
  Setup& s = servers();
  KeepAliveClient direct(s.upstream.address());
  KeepAliveClient proxied(s.front->address());
  double directTime = 0, proxiedTime = 0;
  for (auto _ : state) {
    directTime += direct.timedGet();
    proxiedTime += proxied.timedGet();
  }
  reportBoth(state, directTime, proxiedTime, 0);
}
BENCHMARK(BM_SmallRepliesKeepAlive)->Unit(benchmark::kMicrosecond);

// Each request on a new client connection (curl), as one-off clients do.
void BM_SmallReplies(benchmark::State& state) {
  Setup& s = servers();
  const std::string direct = "http://" + s.upstream.address() + "/small";
  const std::string proxied = "http://" + s.front->address() + "/small";
  double directTime = 0, proxiedTime = 0;
  for (auto _ : state) {
    directTime += timedGet(direct, 2);
    proxiedTime += timedGet(proxied, 2);
  }
  reportBoth(state, directTime, proxiedTime, 0);
}
BENCHMARK(BM_SmallReplies)->Unit(benchmark::kMicrosecond);

void BM_StreamedBody100MB(benchmark::State& state) {
  Setup& s = servers();
  const std::string direct = "http://" + s.upstream.address() + "/stream";
  const std::string proxied = "http://" + s.front->address() + "/stream";
  double directTime = 0, proxiedTime = 0;
  for (auto _ : state) {
    directTime += timedGet(direct, kStreamBytes);
    proxiedTime += timedGet(proxied, kStreamBytes);
  }
  reportBoth(state, directTime, proxiedTime, kStreamBytes);
}
BENCHMARK(BM_StreamedBody100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
