#pragma once

// The Kivandor cloud stand-in: one server on 127.0.0.1 that answers the
// cloud's endpoints over HTTPS (certificate of the test CA, url()) and over
// plain HTTP (apiURL(), which the client allows for loopback), the object
// storage of proof videos on an HTTPS origin of its own (storeURL()), the
// Marlowen order-management service under apiURL()/inventory, and a
// plain-HTTP control port through which a test that runs it as a separate
// program scripts it and reads what it received.
//
// Its shape, for the endpoints still to come:
//   - a route table: method + path -> handler (Route), filled by one
//     service class per area (OAuthService for pairing and the device
//     session, CloudAPIService for the JSON API, ObjectStore, OrderService),
//     each keeping its own state. A path is exact, or has "*" segments that
//     match one segment of the path as sent (so "a%2Fb" is one segment);
//   - scripted replies per path (Script): canned answers used once each, in
//     order, in place of the service's own behaviour; and a latency per path;
//   - a record of every request received (Requests), readable in-process or
//     through the control port.
//
// Control routes (plain HTTP, see controlURL):
//   POST   /_fake/script?path=P       body {"status":200,"body":"..","headers":{..},"delayMs":0,
//                                           "passThrough":false}
//   POST   /_fake/latency?path=P&ms=N
//   GET    /_fake/requests[?path=P]   [{"method","path","rawPath","query","headers":{..},"body"}]
//   DELETE /_fake/requests
// and those each service adds (OAuthService: /_fake/oauth/...; the answers by
// kind of cloud_answers.h: /_fake/answer).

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
class CloudAPIService;
class ObjectStore;
class OrderService;
class ProofVideoStandIn;
class PrintingTasks;

struct CloudRequest {
  std::string method;
  std::string path;     // decoded
  std::string rawPath;  // as sent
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
  // The service answers as usual, after the delay (status, body and headers
  // are not used).
  bool passThrough = false;
  // Runs after the delay and before the reply is written: a gate the test
  // opens once what must happen meanwhile has happened.
  std::function<void()> hold;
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
  std::string apiURL() const;      // "http://127.0.0.1:<port>": the same routes in plain HTTP
  std::string storeURL() const;    // "https://127.0.0.1:<port>": the object storage
  std::string omsURL() const;      // apiURL() + "/inventory"
  std::string controlURL() const;  // "http://127.0.0.1:<control port>"
  // The KIVANDOR_* variables that point the system at this stand-in (the
  // CA file is the caller's: KIVANDOR_CA_FILE).
  std::vector<std::pair<std::string, std::string>> Environment() const;

  // Connections accepted so far on url() (HTTPS).
  size_t AcceptedTLSConnections() const;

  // Whether the request carries "Authorization: Bearer <token>" with an
  // access token this cloud made.
  bool Authorized(const net::Request& r) const;

  void Route(const std::string& method, const std::string& path, Handler handler);
  void ControlRoute(const std::string& method, const std::string& path, Handler handler);

  void Script(const std::string& path, CloudReply reply);
  void SetLatency(const std::string& path, std::chrono::milliseconds latency);

  // Requests received, oldest first; only those of one path when given.
  std::vector<CloudRequest> Requests(const std::string& path = "") const;
  bool WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  OAuthService& oauth() { return *oauth_; }
  CloudAPIService& api() { return *api_; }
  ObjectStore& store() { return *store_; }
  OrderService& oms() { return *oms_; }
  ProofVideoStandIn& video() { return *video_; }
  PrintingTasks& printing() { return *printing_; }

 private:
  struct State;
  void serveCloud(net::ResponseWriter& w, net::Request& r);
  void serveControl(net::ResponseWriter& w, net::Request& r);
  void addControlRoutes();

  std::shared_ptr<State> state_;
  std::unique_ptr<OAuthService> oauth_;
  std::unique_ptr<ObjectStore> store_;
  std::unique_ptr<CloudAPIService> api_;
  std::unique_ptr<OrderService> oms_;
  std::unique_ptr<ProofVideoStandIn> video_;
  std::unique_ptr<PrintingTasks> printing_;
  std::unique_ptr<net::Server> backend_;
  std::unique_ptr<net::Server> storeBackend_;
  std::unique_ptr<net::Server> control_;
  std::thread backendThread_;
  std::thread storeThread_;
  std::thread controlThread_;
  std::unique_ptr<TlsFront> front_;
  std::unique_ptr<TlsFront> storeFront_;
};

// The KIVANDOR_* variables that point the system at a cloud stand-in whose
// pairing endpoints are at httpsURL, whose API is at apiURL and whose object
// storage is at storeURL (all but KIVANDOR_CA_FILE).
std::vector<std::pair<std::string, std::string>> CloudEnvironment(const std::string& httpsURL,
                                                                  const std::string& apiURL,
                                                                  const std::string& storeURL);

// A JSON reply.
void WriteJSON(net::ResponseWriter& w, int status, const nlohmann::json& body);
// The cloud API's error reply: {"code": code, "error": {"message": message}}.
void WriteAPIError(net::ResponseWriter& w, int status, const std::string& code, const std::string& message);
// The decoded segments of the path as sent ("/a/b%2Fc" -> {"a", "b/c"}).
std::vector<std::string> PathSegments(const net::Request& r);

}  // namespace fakes
