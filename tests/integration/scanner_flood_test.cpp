// One hub client asking the real binary for a hundred thousand made-up
// scanner ports: nothing is kept for them, the refusals are logged at a
// bounded rate, and the process's memory stays near its baseline, during the
// flood and after the client has left. A listed port asked for again and
// again is released once when the client leaves.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/pty_scanner.h"
#include "net/websocket.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ServiceProcess;

constexpr int kMadeUpPorts = 100'000;
constexpr long kMiB = 1024;  // in KiB

// The process's resident memory in KiB (0 when unknown).
long residentKiB(int pid) { return testsupport::ProcessStatusField(pid, "VmRSS").value_or(0); }

json portStatus(const std::string& port) {
  const auto reply = testsupport::Request(ServiceProcess::kPort, "GET", "/api/barcode/status?device=" + port);
  return json::parse(reply.body, nullptr, false).value("data", json());
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void subscribe(net::WebSocket& hub, const std::string& port) {
  ASSERT_TRUE(hub.Write(net::WebSocket::Kind::Text, json{{"type", "barcode/sub"}, {"value", port}}.dump(), 10s));
}

TEST(ScannerFlood, MadeUpPortNamesLeaveNothingBehind) {
  testsupport::TempDir temp;
  fakes::PtyScanner scanner(temp / "ports" / "scanner");
  ASSERT_TRUE(scanner.ok());
  ServiceProcess service;
  service.setEnv("KIVANDOR_SERIAL_PORTS", scanner.port());
  ASSERT_TRUE(service.Start()) << service.console();
  std::this_thread::sleep_for(1s);  // start-up settles
  const long baseline = residentKiB(service.pid());
  ASSERT_GT(baseline, 0);

  const auto started = std::chrono::steady_clock::now();
  long highest = baseline;
  {
    auto hub = net::DialWebSocket("127.0.0.1", "1984", "/ws");
    ASSERT_TRUE(hub) << hub.error().message();
    const std::string padding(1000, 'p');
    for (int i = 0; i < kMadeUpPorts; ++i) {
      subscribe(**hub, fmt::format("/dev/made-up-{:06}-{}", i, padding));
      if (i % 5000 == 0) highest = std::max(highest, residentKiB(service.pid()));
    }
    for (int i = 0; i < 3; ++i) subscribe(**hub, scanner.port());
    ASSERT_TRUE(eventually([&] { return portStatus(scanner.port()).value("connected", false); }, 30s));
    highest = std::max(highest, residentKiB(service.pid()));
  }
  // The client has left: its port is released, once.
  ASSERT_TRUE(eventually([&] { return portStatus(scanner.port()) == json{{"connected", false}, {"error", ""}}; }, 30s));
  std::this_thread::sleep_for(2s);
  const long after = residentKiB(service.pid());
  const auto took = std::chrono::steady_clock::now() - started;

  if (testsupport::kResidentSizeTells) {
    EXPECT_LT(highest - baseline, 64 * kMiB) << "baseline " << baseline << " KiB, highest " << highest << " KiB";
    EXPECT_LT(after - baseline, 16 * kMiB) << "baseline " << baseline << " KiB, after " << after << " KiB";
  }
  const std::string log = service.logFileText();
  EXPECT_LE(occurrences(log, "[barcode] subscription to a port that is not listed refused"),
            static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(took).count() / 10 + 1));
  EXPECT_EQ(occurrences(log, "[barcode] opening device for requester"), 1u);
  EXPECT_EQ(occurrences(log, "[barcode] closing port (no more requesters)"), 1u);
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
