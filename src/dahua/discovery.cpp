/*
 * Scans the LAN for Dahua devices by sending a UDP search and probing a TCP port over the same
 * candidate list at once, merging both findings into one table keyed by address.
 * DiscoverDahuaDevices wraps scanDahuaDevices in a process-wide cache: one scan runs at a time,
 * and callers arriving meanwhile wait on a generation counter and share its result. A recent
 * result is reused unless forced. Candidates come from the environment override, or else from the
 * ARP table and the interface addresses.
 */
#include "dahua/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/log.h"
#include "base/env.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "net/conn.h"
#include "platform/arp_table.h"

namespace dahua {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReplyBufferSize = 4096;
// Timeline for 254 targets: a pass sends 254 datagrams 3 ms apart (about 0.76 s), stops 7 times
// for 40 ms and listens 200 ms, about 1.24 s in all. Two passes and the final 500 ms give about 3
// s.
constexpr int kSendPasses = 2;
constexpr auto kSendPause = milliseconds(3);
constexpr size_t kSendsPerBreak = 32;
constexpr auto kBreakListen = milliseconds(40);
constexpr auto kPassListen = milliseconds(200);
constexpr auto kFinalListen = milliseconds(500);
constexpr auto kReadWait = milliseconds(25);
// A silent target costs one worker up to two 500 ms connects plus the 50 ms pause, about 1.05 s;
// 64 workers cover 254 silent targets in four rounds, about 4.2 s.
constexpr size_t kMaxProbeWorkers = 64;
constexpr auto kProbeTimeout = milliseconds(500);
constexpr auto kProbeRetryPause = milliseconds(50);

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

base::Guarded<DiscoveryTimings>& timings() {
  static base::Guarded<DiscoveryTimings> value;
  return value;
}

// The last scan and the one running, if any. A waiter sleeps until the
// generation moves on.
struct ScanCache {
  std::mutex mu;
  std::condition_variable finished;
  std::vector<DahuaDevice> devices;
  std::optional<Clock::time_point> scannedAt;
  bool inFlight = false;
  // Bumped once per finished scan, success or failure. A waiter compares it with the value it saw
  // on arrival, so spurious wakeups keep waiting and the end of its scan cannot be missed.
  uint64_t generation = 0;
};

ScanCache& cache() {
  static ScanCache value;
  return value;
}

std::optional<std::string> variable(const char* name) {
  const std::string value = base::Getenv(name);
  const std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Only a whole decimal number from 1 to 65535 replaces the built-in port: "0", "70000", "-1" and
// "37810x" all give builtIn.
uint16_t portSetting(const char* name, uint16_t builtIn) {
  const auto text = variable(name);
  if (!text) return builtIn;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || end != text->data() + text->size() || port == 0 || port > 65535) return builtIn;
  return static_cast<uint16_t>(port);
}

uint16_t discoveryPort() { return portSetting("KIVANDOR_DAHUA_DISCOVERY_PORT", kDiscoveryPort); }
uint16_t probePort() { return portSetting("KIVANDOR_DAHUA_PROBE_PORT", kServicePort); }

std::optional<std::vector<dahuaScanTarget>> overriddenTargets() {
  const auto list = variable("KIVANDOR_DAHUA_SCAN_TARGETS");
  if (!list) return std::nullopt;
  std::vector<std::string> addresses;
  for (const std::string& entry : base::Split(*list, ",")) {
    const std::string ip(base::TrimSpace(entry));
    if (parseIPv4(ip)) addresses.push_back(ip);
  }
  std::sort(addresses.begin(), addresses.end(),
            [](const auto& a, const auto& b) { return *parseIPv4(a) < *parseIPv4(b); });
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<dahuaScanTarget> targets;
  for (std::string& ip : addresses) targets.push_back({std::move(ip), ""});
  return targets;
}

std::vector<ArpNeighbour> arpNeighbours() {
  auto table = platform::ReadArpTable();
  if (!table) {
    log().Warn().Err(table.error()).Msg("[dahua-scan] arp lookup failed; continuing with active discovery");
    return {};
  }
  std::vector<ArpNeighbour> neighbours;
  for (const auto& entry : *table) neighbours.push_back({entry.ip, entry.mac});
  return neighbours;
}

// IPv4 addresses of the host's interfaces, also those written as
// IPv4-mapped IPv6 addresses; none when the listing fails.
std::vector<std::string> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    in_addr address{};
    if (entry->ifa_addr->sa_family == AF_INET) {
      address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
      // Only IPv4-mapped IPv6 addresses hold an IPv4 address, in their last 4 bytes; other IPv6
      // ones are skipped.
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::copy_n(v6.s6_addr + 12, 4, reinterpret_cast<uint8_t*>(&address.s_addr));
    } else {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

sockaddr_in socketAddress(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// The UDP socket of one discovery, closed with it.
class DiscoverySocket {
 public:
  // Bound to any address and port 0, the socket gets an ephemeral port from which the searches
  // leave and to which replies come back. A failed socket or bind leaves ok() false, and
  // discoverDahuaUDP then returns an empty table.
  DiscoverySocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DiscoverySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiscoverySocket(const DiscoverySocket&) = delete;
  DiscoverySocket& operator=(const DiscoverySocket&) = delete;

  bool ok() const { return fd_ >= 0; }

  void Send(const std::string& datagram, const std::string& ip, uint16_t port) const {
    const sockaddr_in to = socketAddress(ip, port);
    (void)::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
  }

  // Reads replies until the span is over; a read error other than waiting
  // too long ends the span early.
  void Listen(Clock::duration span, std::map<std::string, DahuaDevice>& table) const {
    const auto end = Clock::now() + span;
    char buffer[kReplyBufferSize];
    while (Clock::now() < end) {
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(kReadWait.count()));
      if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
      if (polled < 0) return;
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t got =
          ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      char source[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
      if (auto device = parseDahuaDiscoveryResponse(std::string_view(buffer, static_cast<size_t>(got)), source)) {
        // A later reply for the same address replaces the earlier one, so the table holds one
        // device per address.
        table[device->IP] = std::move(*device);
      }
    }
  }

 private:
  int fd_;
};

// Any connection that opens counts, and it is closed at once without exchanging data.
bool serviceAnswers(const std::string& ip, uint16_t port) {
  const std::string portText = std::to_string(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kProbeRetryPause);
    if (auto conn = net::Dial(ip, portText, kProbeTimeout)) {
      (*conn)->Close();
      return true;
    }
  }
  return false;
}

// The TCP side, on up to 64 workers taking the targets in order.
void probeTargets(const std::vector<dahuaScanTarget>& targets, const std::function<void(const DahuaDevice&)>& found) {
  const uint16_t port = probePort();
  std::mutex nextMu;
  size_t next = 0;
  // Workers take indices under nextMu, so each target is probed exactly once, in list order.
  auto worker = [&] {
    for (;;) {
      size_t index = 0;
      {
        std::lock_guard lock(nextMu);
        if (next >= targets.size()) return;
        index = next++;
      }
      const dahuaScanTarget& target = targets[index];
      const bool opened = serviceAnswers(target.IP, port);
      // Reported when the service port answers or, failing that, when the ARP MAC carries a Dahua
      // prefix. The UDP side may report the same address, and both go through mergeDahuaDevice.
      if (opened || hasDahuaMACPrefix(target.MAC)) {
        DahuaDevice device;
        device.IP = target.IP;
        device.MAC = target.MAC;
        device.Service = std::string(kFoundByTCP);
        found(device);
      }
    }
  };
  // The jthreads join when the vector is destroyed at return, so probeTargets returns only after
  // every target is done; with no targets no worker starts.
  std::vector<std::jthread> workers;
  const size_t count = std::min(kMaxProbeWorkers, targets.size());
  for (size_t i = 0; i < count; ++i) workers.emplace_back(worker);
}

}  // namespace

void SetDiscoveryTimings(DiscoveryTimings value) { timings().Set(value); }

std::vector<dahuaScanTarget> scanTargets() {
  if (auto overridden = overriddenTargets()) return std::move(*overridden);
  return buildScanTargets(arpNeighbours(), interfaceAddresses());
}

std::map<std::string, DahuaDevice> discoverDahuaUDP(const std::vector<dahuaScanTarget>& targets) {
  std::map<std::string, DahuaDevice> table;
  DiscoverySocket socket;
  if (!socket.ok()) return table;
  const std::string request = discoveryRequest();
  const uint16_t port = discoveryPort();
  // With the targets replaced, the scan stays on them.
  if (!overriddenTargets()) socket.Send(request, kMulticastGroup, port);
  for (int pass = 0; pass < kSendPasses; ++pass) {
    size_t sent = 0;
    for (const dahuaScanTarget& target : targets) {
      if (!parseIPv4(target.IP)) continue;
      socket.Send(request, target.IP, port);
      std::this_thread::sleep_for(kSendPause);
      if (++sent % kSendsPerBreak == 0) socket.Listen(kBreakListen, table);
    }
    socket.Listen(kPassListen, table);
  }
  socket.Listen(kFinalListen, table);
  return table;
}

// The UDP sweep runs on its own jthread while this thread runs the TCP probe. Leaving the inner
// block joins that thread, so the table is complete before it is ordered. Both sides go through
// merge, which locks the shared table.
std::vector<DahuaDevice> scanDahuaDevices() {
  const std::vector<dahuaScanTarget> targets = scanTargets();
  std::mutex tableMu;
  std::map<std::string, DahuaDevice> table;
  auto merge = [&](const DahuaDevice& device) {
    std::lock_guard lock(tableMu);
    mergeDahuaDevice(table, device);
  };
  {
    std::jthread udp([&] {
      for (const auto& [ip, device] : discoverDahuaUDP(targets)) merge(device);
    });
    probeTargets(targets, merge);
  }
  return orderedDevices(table);
}

base::Result<std::vector<DahuaDevice>> DiscoverDahuaDevices(bool force) {
  ScanCache& c = cache();
  std::unique_lock lock(c.mu);
  // A running scan is joined even when forced: the caller gets c.devices after that scan ends. If
  // that scan failed, this still holds the previous list, or an empty one if no scan has
  // succeeded.
  if (c.inFlight) {
    const uint64_t running = c.generation;
    c.finished.wait(lock, [&] { return c.generation != running; });
    return c.devices;
  }
  // With the default 10 s life, a non-forced call 4 s after a scan gets the cached list; at 12 s
  // it scans again.
  if (!force && c.scannedAt && Clock::now() - *c.scannedAt < timings().Get().cacheLife) return c.devices;

  c.inFlight = true;
  // The lock is released during the seconds-long scan so that other callers reach the wait above.
  lock.unlock();
  std::optional<std::vector<DahuaDevice>> devices;
  try {
    devices = scanDahuaDevices();
  } catch (const std::exception& e) {
    // Threads could not be started: the waiters must still be woken.
    log().Error().Err(e.what()).Msg("[dahua-scan] scan failed");
  }
  lock.lock();
  if (devices) {
    c.devices = *devices;
    c.scannedAt = Clock::now();
  }
  c.inFlight = false;
  // Moves on failure too, so every waiter is released.
  ++c.generation;
  c.finished.notify_all();
  if (!devices) return base::Fail("dahua scan failed");
  return std::move(*devices);
}

}  // namespace dahua
