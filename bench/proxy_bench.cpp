// The forward (reverse proxy) against the same requests sent straight to its
// upstream, side by side in one run:
//  - small replies (100 bytes) from 1, 10 and 50 concurrent keep-alive
//    clients: requests per second, p50 and p99 latency, CPU time per request
//    of the process that answers the client (the upstream when direct, the
//    forward when proxied), and the upstream connections the forward opened;
//  - small replies to one-off clients (a new connection per request);
//  - a 100 MB streamed body.
// The upstream and the forward run in processes of their own, so that the CPU
// each spends is its own; the clients run in this one. Direct and proxied run
// in alternating slices, so that whatever else the machine does weighs on
// both alike; on a busy machine the figures still move from run to run.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net/conn.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "net/server.h"
#include "keep_alive_client.h"
#include "process_cpu.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSmallReplyBytes = 100;
constexpr size_t kStreamBytes = 100 * 1024 * 1024;
constexpr size_t kStreamPiece = 64 * 1024;
constexpr auto kWarmUp = std::chrono::milliseconds(300);
constexpr auto kMeasured = std::chrono::milliseconds(3000);  // per target and client count

// ---- the two server processes ----

// The upstream: a small reply, a long streamed one, and the number of
// connections it has seen requests on.
void upstreamHandler(net::ResponseWriter& w, net::Request& r) {
  static std::mutex mu;
  static std::set<std::string> peers;
  if (r.path == "/connections") {
    std::lock_guard lock(mu);
    w.Write(std::to_string(peers.size()));
    return;
  }
  {
    std::lock_guard lock(mu);
    peers.insert(r.remoteAddr);
  }
  if (r.path == "/small") {
    static const std::string reply(kSmallReplyBytes, 's');
    w.Header().Set("Content-Type", "text/plain");
    w.Write(reply);
    return;
  }
  // A streamed reply: no length, flushed piece by piece like a live stream.
  const std::string piece(kStreamPiece, 's');
  for (size_t sent = 0; sent < kStreamBytes; sent += piece.size()) {
    if (!w.Write(piece)) return;
    w.Flush();
  }
}

net::Handler makeUpstream(uint16_t) { return upstreamHandler; }

net::Handler makeForward(uint16_t upstreamPort) {
  auto proxy = std::make_shared<net::ReverseProxy>("127.0.0.1:" + std::to_string(upstreamPort));
  return [proxy](net::ResponseWriter& w, net::Request& r) { proxy->ServeHTTP(w, r); };
}

struct Processes {
  pid_t upstreamPid = -1, forwardPid = -1;
  uint16_t upstreamPort = 0, forwardPort = 0;
};

Processes& processes() {
  static Processes p;
  return p;
}


std::string addressOf(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// ---- clients ----

// Connections the upstream has seen requests on so far.
long upstreamConnections() {
  bench::KeepAliveClient client(processes().upstreamPort, "bench");
  return std::stol(client.Get("/connections"));
}

// What the clients of one target saw, and what answering them cost.
struct Load {
  std::vector<uint32_t> latenciesNs;
  std::chrono::duration<double> time{0};
  std::chrono::microseconds cpu{0};  // of the process the clients talk to
  long newUpstreamConnections = 0;

  double rps() const { return static_cast<double>(latenciesNs.size()) / time.count(); }
  double percentileUs(int p) {
    if (latenciesNs.empty()) return 0;
    std::sort(latenciesNs.begin(), latenciesNs.end());
    return latenciesNs[latenciesNs.size() * static_cast<size_t>(p) / 100] / 1e3;
  }
  double cpuPerRequestUs() const {
    return static_cast<double>(cpu.count()) / static_cast<double>(std::max<size_t>(1, latenciesNs.size()));
  }
};

// `clients` keep-alive clients send small requests to the port as fast as
// they are answered, for the given time; with `into`, what they saw is added.
void runSlice(uint16_t port, pid_t server, int clients, std::chrono::milliseconds duration, Load* into) {
  std::atomic<bool> done = false;
  std::vector<std::vector<uint32_t>> latencies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready = 0;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      bench::KeepAliveClient client(port, "bench");
      auto& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(100'000);
      ++ready;
      while (!done) {
        const auto start = Clock::now();
        client.Get("/small");
        mine.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const long connectionsBefore = into != nullptr ? upstreamConnections() : 0;
  const auto cpuBefore = bench::cpuTime(server);
  const auto start = Clock::now();
  std::this_thread::sleep_for(duration);
  done = true;
  for (auto& t : threads) t.join();
  if (into == nullptr) return;
  into->time += Clock::now() - start;
  into->cpu += bench::cpuTime(server) - cpuBefore;
  into->newUpstreamConnections += upstreamConnections() - connectionsBefore;
  for (auto& mine : latencies) into->latenciesNs.insert(into->latenciesNs.end(), mine.begin(), mine.end());
}

// Direct and proxied in alternating slices, so that whatever else the
// machine does weighs on both alike.
void BM_SmallRepliesConcurrentClients(benchmark::State& state) {
  constexpr int kSlices = 6;
  const int clients = static_cast<int>(state.range(0));
  const Processes& p = processes();
  Load direct, proxied;
  for (auto _ : state) {
    runSlice(p.upstreamPort, p.upstreamPid, clients, kWarmUp, nullptr);
    runSlice(p.forwardPort, p.forwardPid, clients, kWarmUp, nullptr);
    for (int i = 0; i < kSlices; ++i) {
      runSlice(p.upstreamPort, p.upstreamPid, clients, kMeasured / kSlices, &direct);
      runSlice(p.forwardPort, p.forwardPid, clients, kMeasured / kSlices, &proxied);
    }
  }
  state.counters["direct_rps"] = direct.rps();
  state.counters["proxied_rps"] = proxied.rps();
  state.counters["rps_ratio"] = proxied.rps() / direct.rps();
  state.counters["direct_p50_us"] = direct.percentileUs(50);
  state.counters["proxied_p50_us"] = proxied.percentileUs(50);
  state.counters["direct_p99_us"] = direct.percentileUs(99);
  state.counters["proxied_p99_us"] = proxied.percentileUs(99);
  state.counters["p99_ratio"] = proxied.percentileUs(99) / direct.percentileUs(99);
  state.counters["direct_cpu_us"] = direct.cpuPerRequestUs();
  state.counters["proxied_cpu_us"] = proxied.cpuPerRequestUs();
  state.counters["new_upstream_conns"] = static_cast<double>(proxied.newUpstreamConnections);
}
BENCHMARK(BM_SmallRepliesConcurrentClients)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- one-off clients and a long body ----

// Seconds one GET takes on a new connection (curl), with the body counted and
// dropped.
double timedGet(const std::string& url, size_t expectBytes) {
  size_t received = 0;
  net::ClientRequest req;
  req.url = url;
  req.sink = [&](std::string_view data) -> base::Status {
    received += data.size();
    return base::Ok();
  };
  const auto start = Clock::now();
  auto res = net::Do(req);
  const std::chrono::duration<double> took = Clock::now() - start;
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

void BM_SmallRepliesOneOffClients(benchmark::State& state) {
  const std::string direct = "http://" + addressOf(processes().upstreamPort) + "/small";
  const std::string proxied = "http://" + addressOf(processes().forwardPort) + "/small";
  double directTime = 0, proxiedTime = 0;
  for (auto _ : state) {
    directTime += timedGet(direct, kSmallReplyBytes);
    proxiedTime += timedGet(proxied, kSmallReplyBytes);
  }
  reportBoth(state, directTime, proxiedTime, 0);
}
BENCHMARK(BM_SmallRepliesOneOffClients)->Unit(benchmark::kMicrosecond);

void BM_StreamedBody100MB(benchmark::State& state) {
  const std::string direct = "http://" + addressOf(processes().upstreamPort) + "/stream";
  const std::string proxied = "http://" + addressOf(processes().forwardPort) + "/stream";
  double directTime = 0, proxiedTime = 0;
  for (auto _ : state) {
    directTime += timedGet(direct, kStreamBytes);
    proxiedTime += timedGet(proxied, kStreamBytes);
  }
  reportBoth(state, directTime, proxiedTime, kStreamBytes);
}
BENCHMARK(BM_StreamedBody100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The server processes are forked first, while this process has a single
  // thread.
  Processes& p = processes();
  std::tie(p.upstreamPid, p.upstreamPort) = bench::StartServerProcess([] { return makeUpstream(0); });
  std::tie(p.forwardPid, p.forwardPort) =
      bench::StartServerProcess([&p] { return makeForward(p.upstreamPort); });

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (pid_t pid : {p.forwardPid, p.upstreamPid}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
