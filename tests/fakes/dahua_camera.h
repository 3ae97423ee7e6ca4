#pragma once

// A Dahua camera as the service meets it, on one loopback address of its own
// (127.0.0.2, 127.0.0.3, ...):
//   - UDP: answers each DHIP search datagram (90 bytes, "DHIP" at byte 4)
//     with its discovery reply, sent from its own address;
//   - TCP: accepts (and closes) connections on its service port;
//   - HTTP: the configuration interface /cgi-bin/configManager.cgi behind
//     digest authentication (MD5, qop "auth"), as the cameras run it:
//       action=setConfig&...      "OK\r\n"
//       action=getConfig&name=N   "table.N[0].Enable=false\r\n", or for an
//                                 unknown N 400 "Error\r\nBad Request!\r\n"
//     and 401 with a fresh challenge for missing or wrong credentials.
// Every part can be switched off, the discovery reply replaced by any bytes,
// and the configuration replies scripted.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace fakes {

class FakeDahuaCamera {
 public:
  struct Options {
    std::string address = "127.0.0.2";
    // 0: a free port. Two cameras share the discovery and service ports on
    // their own addresses, as real ones do.
    uint16_t discoveryPort = 0;
    uint16_t servicePort = 0;
    bool answerDiscovery = true;
    bool openServicePort = true;
    std::string serial = "7K0ABCD1234";
    std::string mac = "a0:bd:1d:12:34:56";
    // The "IPAddress" the reply claims; none: the camera's own address.
    std::optional<std::string> claimedAddress;
    std::string user = "admin";
    std::string password = "kqzvmtr7";
  };

  explicit FakeDahuaCamera(Options options);
  ~FakeDahuaCamera();
  FakeDahuaCamera(const FakeDahuaCamera&) = delete;
  FakeDahuaCamera& operator=(const FakeDahuaCamera&) = delete;

  const std::string& address() const;
  uint16_t discoveryPort() const;
  uint16_t servicePort() const;
  // "127.0.0.2:<port>" of the configuration interface.
  std::string httpHost() const;

  // Options for another camera on the address that shares this one's ports.
  Options Beside(const std::string& address) const;
  // The variables that point the service's scan at the targets
  // (comma-separated addresses) on this camera's ports.
  std::vector<std::pair<std::string, std::string>> ScanEnvironment(const std::string& targets) const;
  // The same variables set in this process until the returned objects go.
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> PointScanHere(const std::string& targets) const;

  // The datagrams sent for each search from now on, in order (none: stay
  // silent).
  void SetDiscoveryReplies(std::vector<std::string> datagrams);
  // A reply datagram: the 32-byte header and the body between the padding.
  static std::string DiscoveryReply(const std::string& body, const std::string& before = "",
                                    const std::string& after = "");
  // The body of the camera's own reply.
  nlohmann::json ReplyBody() const;

  // Answers the next configuration calls with this status and body.
  void ScriptConfigReply(int status, std::string body);

  int searchesReceived() const;
  int serviceConnections() const;
  // The request targets ("/cgi-bin/configManager.cgi?...") that passed the
  // credentials check, oldest first.
  std::vector<std::string> configCalls() const;
  int refusedLogins() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fakes
