/*
 * Runs a fake network camera on a given local address for the discovery and configuration code. A
 * UDP socket answers well-formed search datagrams with the configured reply datagrams, an optional
 * TCP port only accepts and closes connections, and an HTTP server guards a configuration endpoint
 * with Digest authentication. All state lives in a shared State object whose mutex guards the
 * replies, the scripted answers and the counters the test reads back. The constructor starts one
 * thread per listener. The destructor sets the stop flag, joins the threads and only then closes
 * the sockets. Ports given as 0 are chosen by the system and read back.
 */
#include "fakes/dahua_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/server.h"

namespace fakes {

namespace {

constexpr size_t kSearchSize = 90;
constexpr const char* kRealm = "Login to 7K0ABCD1234";

// Hex MD5 of the text, the hash that Digest authentication uses for its parts.
std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return base::HexEncode(std::string(reinterpret_cast<const char*>(digest), size));
}

// Binds an IPv4 socket of the given type; port 0 lets the system pick one. SO_REUSEADDR lets a
// fake take a port again right after another one closed it.
int boundSocket(int type, const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    throw std::runtime_error("bind " + address + ":" + std::to_string(port));
  }
  return fd;
}

// Reads back the port actually bound, which differs from the requested one when the request was 0.
uint16_t boundPort(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

// The fields of a "Digest a=b, c="d"" header.
std::map<std::string, std::string> digestFields(std::string_view header) {
  // Example: Digest username="admin", qop=auth, nc=00000001 gives username→admin, qop→auth and
  // nc→00000001. Quoted values run to the next quote, so commas inside them are kept; unquoted
  // values end at the next comma and are trimmed. A header without the Digest prefix, or a part
  // with no '=', ends the parse with the fields found so far. A repeated key keeps its last value.
  std::map<std::string, std::string> fields;
  if (!header.starts_with("Digest ")) return fields;
  header.remove_prefix(7);
  while (!header.empty()) {
    header = base::TrimSpace(header);
    const size_t eq = header.find('=');
    if (eq == std::string_view::npos) break;
    const std::string key(base::TrimSpace(header.substr(0, eq)));
    header.remove_prefix(eq + 1);
    std::string value;
    if (header.starts_with('"')) {
      const size_t close = header.find('"', 1);
      // When the closing quote is missing, close is npos and close - 1 wraps, so substr takes the
      // rest of the header.
      value = std::string(header.substr(1, close - 1));
      header.remove_prefix(close == std::string_view::npos ? header.size() : close + 1);
    } else {
      const size_t comma = header.find(',');
      value = std::string(base::TrimSpace(header.substr(0, comma)));
      header.remove_prefix(comma == std::string_view::npos ? header.size() : comma);
    }
    fields[key] = value;
    if (header.starts_with(',')) header.remove_prefix(1);
  }
  return fields;
}

}  // namespace

// Held through a shared_ptr so that the HTTP handler can keep its own copy. The thread lambdas
// capture it by reference and are joined in the destructor.
struct FakeDahuaCamera::State {
  Options options;
  mutable std::mutex mu;
  std::vector<std::string> replies;
  std::deque<std::pair<int, std::string>> scripted;
  std::vector<std::string> calls;
  std::string nonce;
  int searches = 0;
  int connections = 0;
  int refused = 0;

  // Atomic because the loops read it without the mutex.
  std::atomic<bool> stopping = false;
  int udp = -1;
  int tcp = -1;
  uint16_t discoveryPort = 0;
  uint16_t servicePort = 0;
  std::thread udpLoop;
  std::thread tcpLoop;
  std::unique_ptr<net::Server> http;
  std::thread httpLoop;

  void answerSearches() {
    char buffer[4096];
    while (!stopping) {
      pollfd ready{udp, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the destructor waits when it joins this thread.
      if (::poll(&ready, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t got =
          ::recvfrom(udp, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
      // Only datagrams of exactly kSearchSize bytes with the marker at offset 4 count as searches;
      // anything else is dropped without being counted.
      if (got != static_cast<ssize_t>(kSearchSize) || std::string_view(buffer + 4, 4) != "DHIP") continue;
      std::vector<std::string> toSend;
      {
        std::lock_guard lock(mu);
        ++searches;
        // The replies are copied under the lock and sent after releasing it, so
        // SetDiscoveryReplies never waits on sendto. An empty list still counts the search but
        // answers nothing.
        toSend = replies;
      }
      for (const std::string& datagram : toSend) {
        ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromSize);
      }
    }
  }

  void acceptConnections() {
    while (!stopping) {
      pollfd ready{tcp, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int conn = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ::close(conn);
      std::lock_guard lock(mu);
      ++connections;
    }
  }

  void challenge(net::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      // Each challenge makes a new nonce that replaces the previous one, so only a response to the
      // latest challenge can pass.
      nonce = base::HexEncode(*base::RandomBytes(16));
      w.Header().Set("WWW-Authenticate", std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" +
                                             nonce + "\", opaque=\"5a3f0b8e\"");
    }
    w.WriteHeader(401);
    w.Write("Unauthorized\r\n");
  }

  bool authorized(const net::Request& r) {
    auto fields = digestFields(r.header("Authorization"));
    std::lock_guard lock(mu);
    // Requires the user name, the latest nonce, and a uri equal to the request target. It then
    // recomputes the qop=auth response: HA1 over user, realm and password, HA2 over method and
    // uri, and MD5 of HA1:nonce:nc:cnonce:qop:HA2.
    if (fields["username"] != options.user || fields["nonce"] != nonce || fields["uri"] != r.target) return false;
    const std::string ha1 = md5Hex(options.user + ":" + kRealm + ":" + options.password);
    const std::string ha2 = md5Hex(r.method + ":" + fields["uri"]);
    const std::string expected =
        md5Hex(ha1 + ":" + nonce + ":" + fields["nc"] + ":" + fields["cnonce"] + ":" + fields["qop"] + ":" + ha2);
    return fields["qop"] == "auth" && fields["response"] == expected;
  }

  // Every authorized request is recorded by its target. Scripted replies are used first, in the
  // order they were queued. After that, the default answers setConfig with OK and getConfig of the
  // two named tables with a disabled entry (name=Siren gives table.Siren[0].Enable=false);
  // anything else gets 400.
  std::pair<int, std::string> configReply(const net::Request& r) {
    std::lock_guard lock(mu);
    calls.push_back(r.target);
    if (!scripted.empty()) {
      auto reply = scripted.front();
      scripted.pop_front();
      return reply;
    }
    const std::string action = r.query("action");
    if (action == "setConfig") return {200, "OK\r\n"};
    const std::string name = r.query("name");
    if (action == "getConfig" && (name == "Siren" || name == "Encode")) {
      return {200, "table." + name + "[0].Enable=false\r\n"};
    }
    return {400, "Error\r\nBad Request!\r\n"};
  }

  void serveConfig(net::ResponseWriter& w, net::Request& r) {
    // Any other path gets 404 without the authentication step.
    if (r.path != "/cgi-bin/configManager.cgi") {
      w.WriteHeader(404);
      return;
    }
    // A request without credentials gets a challenge and is not counted. One with wrong
    // credentials is counted in refused and challenged again.
    if (r.header("Authorization").empty() || !authorized(r)) {
      if (!r.header("Authorization").empty()) {
        std::lock_guard lock(mu);
        ++refused;
      }
      challenge(w);
      return;
    }
    const auto [status, body] = configReply(r);
    w.Header().Set("Content-Type", "text/plain;charset=utf-8");
    w.WriteHeader(status);
    w.Write(body);
  }
};

FakeDahuaCamera::FakeDahuaCamera(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.udp = boundSocket(SOCK_DGRAM, s.options.address, s.options.discoveryPort);
  s.discoveryPort = boundPort(s.udp);
  // The default reply wraps ReplyBody. With answerDiscovery false the list is cleared, so searches
  // are counted but never answered.
  s.replies = {DiscoveryReply(ReplyBody().dump())};
  if (!s.options.answerDiscovery) s.replies.clear();
  s.udpLoop = std::thread([&s] { s.answerSearches(); });
  if (s.options.openServicePort) {
    s.tcp = boundSocket(SOCK_STREAM, s.options.address, s.options.servicePort);
    ::listen(s.tcp, 64);
    s.servicePort = boundPort(s.tcp);
    s.tcpLoop = std::thread([&s] { s.acceptConnections(); });
  } else {
    // With the service port closed, the configured port is still reported, so the scan settings
    // can name a port where nothing listens.
    s.servicePort = s.options.servicePort;
  }
  // The HTTP handler holds its own shared_ptr to State, so State lives as long as the server might
  // call it.
  auto state = state_;
  // The HTTP server always takes a system-chosen port on the same address; httpHost reads it back.
  s.http = std::make_unique<net::Server>(
      s.options.address + ":0", [state](net::ResponseWriter& w, net::Request& r) { state->serveConfig(w, r); });
  if (!s.http->Listen()) throw std::runtime_error("listen " + s.options.address);
  // Serve runs on its own thread, and its result is ignored.
  s.httpLoop = std::thread([server = s.http.get()] { (void)server->Serve(); });
}

FakeDahuaCamera::~FakeDahuaCamera() {
  State& s = *state_;
  // Setting the flag first lets both poll loops leave within one 50 ms round. The HTTP server is
  // shut down with a 2 s deadline and its thread is joined before the server object is freed. The
  // sockets are closed only after every thread using them has ended.
  s.stopping = true;
  s.udpLoop.join();
  if (s.tcpLoop.joinable()) s.tcpLoop.join();
  (void)s.http->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  s.httpLoop.join();
  s.http.reset();
  ::close(s.udp);
  if (s.tcp >= 0) ::close(s.tcp);
}

const std::string& FakeDahuaCamera::address() const { return state_->options.address; }
uint16_t FakeDahuaCamera::discoveryPort() const { return state_->discoveryPort; }
uint16_t FakeDahuaCamera::servicePort() const { return state_->servicePort; }
std::string FakeDahuaCamera::httpHost() const {
  return state_->options.address + ":" + std::to_string(state_->http->Port());
}

// Options for a second fake on another address that shares this one's discovery and service ports,
// so one scan with those ports reaches both. All other options keep their defaults.
FakeDahuaCamera::Options FakeDahuaCamera::Beside(const std::string& address) const {
  Options options;
  options.address = address;
  options.discoveryPort = discoveryPort();
  options.servicePort = servicePort();
  return options;
}

std::vector<std::pair<std::string, std::string>> FakeDahuaCamera::ScanEnvironment(const std::string& targets) const {
  return {{"KIVANDOR_DAHUA_SCAN_TARGETS", targets},
          {"KIVANDOR_DAHUA_DISCOVERY_PORT", std::to_string(discoveryPort())},
          {"KIVANDOR_DAHUA_PROBE_PORT", std::to_string(servicePort())}};
}

// The returned ScopedEnv objects hold the variables, which stay set as long as the caller keeps
// the vector.
std::vector<std::unique_ptr<testsupport::ScopedEnv>> FakeDahuaCamera::PointScanHere(const std::string& targets) const {
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> set;
  for (const auto& [name, value] : ScanEnvironment(targets)) {
    set.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  }
  return set;
}

void FakeDahuaCamera::SetDiscoveryReplies(std::vector<std::string> datagrams) {
  std::lock_guard lock(state_->mu);
  state_->replies = std::move(datagrams);
}

std::string FakeDahuaCamera::DiscoveryReply(const std::string& body, const std::string& before,
                                            const std::string& after) {
  // Builds a 32-byte header whose first little-endian word is 32, with the marker at bytes 4-7 and
  // the payload length at bytes 16 and 24, then appends before, body and after. Example: a
  // 100-byte body with empty before and after gives a 132-byte datagram with 100 in both length
  // fields.
  const std::string padded = before + body + after;
  std::string datagram(32, '\0');
  // Writes the value little-endian, so the byte at position at holds the lowest 8 bits.
  auto put32 = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) datagram[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put32(0, 32);
  datagram.replace(4, 4, "DHIP");
  put32(16, static_cast<uint32_t>(padded.size()));
  put32(24, static_cast<uint32_t>(padded.size()));
  return datagram + padded;
}

nlohmann::json FakeDahuaCamera::ReplyBody() const {
  const Options& o = state_->options;
  // IPAddress is the claimed address when one is set, so a reply can name an address other than
  // the one the fake sends from.
  return {{"id", 1},
          {"method", "client.notifyDevInfo"},
          {"mac", o.mac},
          {"params",
           {{"deviceInfo",
             {{"DeviceType", "IPC-HFW2431S"},
              {"SerialNo", o.serial},
              {"IPv4Address",
               {{"IPAddress", o.claimedAddress.value_or(o.address)},
                {"SubnetMask", "255.255.255.0"},
                {"DhcpEnable", true}}}}}}}};
}

void FakeDahuaCamera::ScriptConfigReply(int status, std::string body) {
  std::lock_guard lock(state_->mu);
  // Scripted replies queue up, and each is used once by the next authorized config request.
  state_->scripted.emplace_back(status, std::move(body));
}

int FakeDahuaCamera::searchesReceived() const {
  std::lock_guard lock(state_->mu);
  return state_->searches;
}

int FakeDahuaCamera::serviceConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

// A copy is returned, so the caller reads it without holding the lock.
std::vector<std::string> FakeDahuaCamera::configCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

int FakeDahuaCamera::refusedLogins() const {
  std::lock_guard lock(state_->mu);
  return state_->refused;
}

}  // namespace fakes
