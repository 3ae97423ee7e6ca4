#pragma once

// The Kivandor cloud stand-in: an HTTPS server on 127.0.0.1 (certificate of
// the test CA) that answers the cloud's endpoints, plus a plain-HTTP control
// port through which a test that runs it as a separate program scripts it
// and reads what it received.
//
// Its shape, for the endpoints still to come:
//   - a route table: method + exact path -> handler (Route), filled by one
//     service class per area of the cloud (OAuthService for pairing and the
//     device session), each keeping its own state;
//   - scripted replies per path (Script): canned answers used once each, in
//     order, in place of the service's own behaviour; and a latency per path;
//   - a record of every request received (Requests), readable in-process or
//     through the control port.
//
// Control routes (plain HTTP, see controlURL):
//   POST   /_fake/script?path=P       body {"status":200,"body":"..","headers":{..},"delayMs":0}
//   POST   /_fake/latency?path=P&ms=N
//   GET    /_fake/requests[?path=P]   [{"method","path","query","headers":{..},"body"}]
//   DELETE /_fake/requests
// and those each service adds (OAuthService: /_fake/oauth/...).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"

namespace net {
class Server;
}

namespace fakes {

class TlsFront;
class OAuthService;

struct CloudRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const;  // first value, any letter case; "" when absent
  nlohmann::json json() const;                        // the body as JSON (discarded value when it is not)
};

struct CloudReply {
  CloudReply() = default;
  CloudReply(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {},
             std::chrono::milliseconds delay = {})
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}

  int status = 200;
  std::string body;  // sent with Content-Type application/json unless headers name another
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

class FakeCloud {
 public:
  using Handler = std::function<void(net::ResponseWriter&, net::Request&)>;

  struct Options {
    std::string certFile;  // PEM of the server certificate and of its key
    std::string keyFile;
    uint16_t port = 0;  // 0: free ports
    uint16_t controlPort = 0;
  };

  explicit FakeCloud(const Options& options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string url() const;         // "https://127.0.0.1:<port>"
  std::string controlURL() const;  // "http://127.0.0.1:<control port>"
  // The KIVANDOR_* variables that point the system at this stand-in (the
  // CA file is the caller's: KIVANDOR_CA_FILE).
  std::vector<std::pair<std::string, std::string>> Environment() const;

  void Route(const std::string& method, const std::string& path, Handler handler);
  void ControlRoute(const std::string& method, const std::string& path, Handler handler);

  void Script(const std::string& path, CloudReply reply);
  void SetLatency(const std::string& path, std::chrono::milliseconds latency);

  // Requests received, oldest first; only those of one path when given.
  std::vector<CloudRequest> Requests(const std::string& path = "") const;
  bool WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  OAuthService& oauth() { return *oauth_; }

 private:
  struct State;
  void serveCloud(net::ResponseWriter& w, net::Request& r);
  void serveControl(net::ResponseWriter& w, net::Request& r);
  void addControlRoutes();

  std::shared_ptr<State> state_;
  std::unique_ptr<OAuthService> oauth_;
  std::unique_ptr<net::Server> backend_;
  std::unique_ptr<net::Server> control_;
  std::thread backendThread_;
  std::thread controlThread_;
  std::unique_ptr<TlsFront> front_;
};

// The KIVANDOR_* variables that point the system at a cloud stand-in serving
// at baseURL (all but KIVANDOR_CA_FILE).
std::vector<std::pair<std::string, std::string>> CloudEnvironment(const std::string& baseURL);

// A JSON reply.
void WriteJSON(net::ResponseWriter& w, int status, const nlohmann::json& body);

}  // namespace fakes
