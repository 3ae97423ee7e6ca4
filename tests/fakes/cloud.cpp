/*
 * Runs a fake cloud made of three local HTTP servers: two backends sharing one handler, each
 * behind its own TLS front, and a control server for tests. Each backend request is recorded
 * first. It is then answered by a queued scripted reply for its decoded path, if one is waiting,
 * or by a registered route matched on method and path. Routes, scripts, latencies and the record
 * all live in one State guarded by a single mutex. The condition variable is woken after each
 * record, so WaitForRequests can count records as they arrive.
 */
#include "fakes/cloud.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "fakes/cloud_answers.h"
#include "fakes/cloud_api.h"
#include "fakes/cloud_oauth.h"
#include "fakes/cloud_oms.h"
#include "fakes/cloud_printing.h"
#include "fakes/cloud_store.h"
#include "fakes/cloud_video.h"
#include "fakes/tls_front.h"
#include "net/server.h"
#include "net/url.h"

namespace fakes {

// Held through shared_ptr. The one mutex guards every map and the request list.
struct FakeCloud::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Handler> routes;         // "METHOD path"
  std::map<std::string, Handler> controlRoutes;  // "METHOD path"
  // One FIFO queue per decoded path. Each request to the path takes at most one reply.
  std::map<std::string, std::deque<CloudReply>> scripted;
  // Applies to every request to the path until it is set again.
  std::map<std::string, std::chrono::milliseconds> latency;
  std::vector<CloudRequest> requests;
};

namespace {

std::string routeKey(const std::string& method, const std::string& path) { return method + " " + path; }

// Whether a route's path takes the request: equal to its decoded path, or,
// for a path with "*" segments, segment by segment against the path as sent.
bool pathMatches(const std::string& pattern, const net::Request& r) {
  if (pattern.find('*') == std::string::npos) return pattern == r.path;
  const auto want = base::Split(pattern, "/");
  const auto got = base::Split(r.rawPath, "/");
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != got[i]) return false;
  }
  return true;
}

// The handler for the request, or one that answers 404/405.
FakeCloud::Handler findRoute(const std::map<std::string, FakeCloud::Handler>& routes, const net::Request& r) {
  // An exact method-and-path key wins first. Otherwise the scan goes in map key order, so the
  // first matching key in sort order answers.
  if (auto it = routes.find(routeKey(r.method, r.path)); it != routes.end()) return it->second;
  bool otherMethod = false;
  for (const auto& [key, handler] : routes) {
    const size_t space = key.find(' ');
    if (!pathMatches(key.substr(space + 1), r)) continue;
    if (key.substr(0, space) == r.method) return handler;
    otherMethod = true;
  }
  // A path that matched only under other methods gives 405; no match at all gives 404.
  if (otherMethod) {
    return [](net::ResponseWriter& w, net::Request&) { WriteJSON(w, 405, {{"error", "method not allowed"}}); };
  }
  return [](net::ResponseWriter& w, net::Request&) { WriteJSON(w, 404, {{"error", "not found"}}); };
}

// Headers are added as given. Content-Type defaults to JSON only when the reply has a body and no
// Content-Type of its own, compared case-insensitively. An empty body writes nothing after the
// status.
void writeReply(net::ResponseWriter& w, const CloudReply& reply) {
  bool typed = false;
  for (const auto& [name, value] : reply.headers) {
    w.Header().Add(name, value);
    typed = typed || base::EqualFold(name, "Content-Type");
  }
  if (!typed && !reply.body.empty()) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) w.Write(reply.body);
}

// Port 0 lets the system pick a free port. A failed bind throws. Serve runs on the caller's thread
// object, which stopServer later joins.
std::unique_ptr<net::Server> startServer(uint16_t port, net::Handler handler, std::thread& thread) {
  auto server = std::make_unique<net::Server>("127.0.0.1:" + std::to_string(port), std::move(handler));
  if (auto bound = server->Listen(); !bound) throw std::runtime_error("fake cloud: " + bound.error().message());
  thread = std::thread([s = server.get()] { (void)s->Serve(); });
  return server;
}

// Accepts a null server, so it can be called during partial cleanup. It gives shutdown a
// one-second deadline before joining.
void stopServer(std::unique_ptr<net::Server>& server, std::thread& thread) {
  if (!server) return;
  (void)server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (thread.joinable()) thread.join();
  server.reset();
}

nlohmann::json requestJSON(const CloudRequest& request) {
  nlohmann::json headers = nlohmann::json::object();
  // Headers become a JSON object, so a repeated header name keeps only its last value.
  for (const auto& [name, value] : request.headers) headers[name] = value;
  return {{"method", request.method}, {"path", request.path}, {"rawPath", request.rawPath},
          {"query", request.rawQuery},  {"headers", headers},      {"body", request.body}};
}

}  // namespace

// Case-insensitive, and the first match wins. An absent header returns "", the same as a header
// with an empty value.
std::string CloudRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return "";
}

// Parses without exceptions: a body that is not JSON gives a discarded value.
nlohmann::json CloudRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

void WriteJSON(net::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body.dump());
}

void WriteAPIError(net::ResponseWriter& w, int status, const std::string& code, const std::string& message) {
  WriteJSON(w, status, {{"code", code}, {"error", {{"message", message}}}});
}

// Splits the raw path, so an escaped slash stays inside one segment, then decodes each segment. A
// segment that fails to decode is kept raw. Empty parts before the first segment are skipped, but
// a trailing "/" yields a final empty segment. For example, "/inventory/orders/a%2Fb/notes" gives
// inventory, orders, a/b, notes.
std::vector<std::string> PathSegments(const net::Request& r) {
  std::vector<std::string> segments;
  for (const std::string& raw : base::Split(r.rawPath, "/")) {
    if (segments.empty() && raw.empty()) continue;  // before the leading "/"
    auto decoded = net::PathUnescape(raw);
    segments.push_back(decoded ? *decoded : raw);
  }
  return segments;
}

// Services and answers are set up before any server starts. If a TLS front fails, the destructor
// will not run, so the servers are stopped here in reverse order. Destroying a still-joinable
// std::thread would terminate the program.
FakeCloud::FakeCloud(const Options& options) : state_(std::make_shared<State>()) {
  oauth_ = std::make_unique<OAuthService>(*this);
  store_ = std::make_unique<ObjectStore>(*this);
  api_ = std::make_unique<CloudAPIService>(*this);
  oms_ = std::make_unique<OrderService>(*this);
  video_ = std::make_unique<ProofVideoStandIn>(*this);
  printing_ = std::make_unique<PrintingTasks>(*this);
  addControlRoutes();
  AddCloudAnswers(*this);
  auto serve = [this](net::ResponseWriter& w, net::Request& r) { serveCloud(w, r); };
  backend_ = startServer(0, serve, backendThread_);
  storeBackend_ = startServer(0, serve, storeThread_);
  control_ = startServer(options.controlPort, [this](net::ResponseWriter& w, net::Request& r) { serveControl(w, r); },
                         controlThread_);
  try {
    front_ = std::make_unique<TlsFront>(options.certFile, options.keyFile, backend_->Port(), options.port);
    storeFront_ = std::make_unique<TlsFront>(options.certFile, options.keyFile, storeBackend_->Port());
  } catch (...) {
    // front_ may already exist when storeFront_ is the one that threw.
    front_.reset();
    stopServer(control_, controlThread_);
    stopServer(storeBackend_, storeThread_);
    stopServer(backend_, backendThread_);
    throw;
  }
}

FakeCloud::~FakeCloud() {
  video_->Close();  // a stalled download would hold the server's shutdown
  // The servers end before the fronts go: their handlers read the fronts'
  // addresses (storeURL).
  stopServer(control_, controlThread_);
  stopServer(storeBackend_, storeThread_);
  stopServer(backend_, backendThread_);
  storeFront_.reset();
  front_.reset();
}

// Tests reach the API through the TLS front. apiURL bypasses TLS and talks to the backend
// directly.
std::string FakeCloud::url() const { return "https://127.0.0.1:" + std::to_string(front_->port()); }

std::string FakeCloud::apiURL() const { return "http://127.0.0.1:" + std::to_string(backend_->Port()); }

std::string FakeCloud::storeURL() const { return "https://127.0.0.1:" + std::to_string(storeFront_->port()); }

std::string FakeCloud::omsURL() const { return apiURL() + OrderService::kBasePath; }

std::string FakeCloud::controlURL() const { return "http://127.0.0.1:" + std::to_string(control_->Port()); }

std::vector<std::pair<std::string, std::string>> FakeCloud::Environment() const {
  return CloudEnvironment(url(), apiURL(), storeURL());
}

size_t FakeCloud::AcceptedTLSConnections() const { return front_->accepted(); }

// Needs the exact, case-sensitive "Bearer " prefix; the rest is passed to the OAuth fake's token
// check.
bool FakeCloud::Authorized(const net::Request& r) const {
  const std::string header = r.header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  return header.starts_with(kBearer) && oauth_->AcceptsAccessToken(header.substr(kBearer.size()));
}

std::vector<std::pair<std::string, std::string>> CloudEnvironment(const std::string& base, const std::string& api,
                                                                  const std::string& store) {
  // The API, OMS and store URLs point where the caller says. The OAuth endpoints all hang off the
  // base URL.
  return {
      {"KIVANDOR_CLOUD_BASE_URL", api},
      {"KIVANDOR_STORAGE_ORIGIN", store},
      {"KIVANDOR_OMS_BASE_URL", api + OrderService::kBasePath},
      {"KIVANDOR_CONNECT_URL", base + OAuthService::kConnectPath},
      {"KIVANDOR_OAUTH_REDIRECT_URI", base + "/recorder/callback"},
      {"KIVANDOR_OAUTH_TOKEN_URL", base + OAuthService::kTokenPath},
      {"KIVANDOR_OAUTH_REFRESH_URL", base + OAuthService::kRefreshPath},
      {"KIVANDOR_OAUTH_REVOKE_URL", base + OAuthService::kRevokePath},
  };
}

// Replaces any handler already set for the same method and path.
void FakeCloud::Route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes[routeKey(method, path)] = std::move(handler);
}

void FakeCloud::ControlRoute(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->controlRoutes[routeKey(method, path)] = std::move(handler);
}

// Appends to the path's queue. The path is compared with the request's decoded path.
void FakeCloud::Script(const std::string& path, CloudReply reply) {
  std::lock_guard lock(state_->mu);
  state_->scripted[path].push_back(std::move(reply));
}

void FakeCloud::SetLatency(const std::string& path, std::chrono::milliseconds latency) {
  std::lock_guard lock(state_->mu);
  state_->latency[path] = latency;
}

// An empty path returns every record. Records are copied while the lock is held.
std::vector<CloudRequest> FakeCloud::Requests(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  std::vector<CloudRequest> out;
  for (const auto& request : state_->requests) {
    if (path.empty() || request.path == path) out.push_back(request);
  }
  return out;
}

bool FakeCloud::WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Counted under the lock the requests are recorded under, so that none
  // arrives unseen between the count and the wait.
  auto matching = [&](const CloudRequest& r) { return path.empty() || r.path == path; };
  // Counts every record since the last clear, including those from before the call. Returns false
  // if the timeout passes short of count.
  return state_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(state_->requests.begin(), state_->requests.end(), matching)) >= count;
  });
}

// Scripted replies and latencies are kept.
void FakeCloud::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

// The copy of the request is recorded before any reply is chosen. Delay, hold and the handler all
// run after the lock is released, so a slow reply does not block other requests or the test's
// calls.
void FakeCloud::serveCloud(net::ResponseWriter& w, net::Request& r) {
  CloudRequest record{r.method, r.path, r.rawPath, r.rawQuery, r.headers.entries(), r.body()};
  std::optional<CloudReply> scripted;
  std::chrono::milliseconds wait{0};
  Handler handler;
  {
    std::lock_guard lock(state_->mu);
    state_->requests.push_back(std::move(record));
    // A drained queue stays in the map, and later requests fall through to the routes.
    if (auto it = state_->scripted.find(r.path); it != state_->scripted.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
    if (auto it = state_->latency.find(r.path); it != state_->latency.end()) wait = it->second;
    // A passThrough script still adds its delay and hold, but the route writes the answer, so the
    // handler is looked up here as well.
    if (!scripted || scripted->passThrough) handler = findRoute(state_->routes, r);
  }
  state_->cv.notify_all();
  // A scripted delay adds to the path's latency.
  if (scripted) wait += scripted->delay;
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  // Blocks this request's thread until the hook returns.
  if (scripted && scripted->hold) scripted->hold();
  if (scripted && !scripted->passThrough) {
    writeReply(w, *scripted);
    return;
  }
  handler(w, r);
}

// Control requests are neither recorded nor scripted.
void FakeCloud::serveControl(net::ResponseWriter& w, net::Request& r) {
  Handler handler;
  {
    std::lock_guard lock(state_->mu);
    handler = findRoute(state_->controlRoutes, r);
  }
  handler(w, r);
}

void FakeCloud::addControlRoutes() {
  // Takes the path from the query and the reply from a JSON body. The defaults are status 200, an
  // empty body, no delay and no pass-through. A missing path or a body that is not an object gives
  // 400.
  ControlRoute("POST", "/_fake/script", [this](net::ResponseWriter& w, net::Request& r) {
    const auto wanted = nlohmann::json::parse(r.body(), nullptr, false);
    if (r.query("path").empty() || !wanted.is_object()) return WriteJSON(w, 400, {{"error", "path and reply needed"}});
    CloudReply reply;
    reply.status = wanted.value("status", 200);
    reply.body = wanted.value("body", "");
    reply.delay = std::chrono::milliseconds(wanted.value("delayMs", 0));
    reply.passThrough = wanted.value("passThrough", false);
    const nlohmann::json headers = wanted.value("headers", nlohmann::json::object());
    for (const auto& [name, value] : headers.items()) reply.headers.emplace_back(name, value.get<std::string>());
    Script(r.query("path"), std::move(reply));
    WriteJSON(w, 200, nlohmann::json::object());
  });
  ControlRoute("POST", "/_fake/latency", [this](net::ResponseWriter& w, net::Request& r) {
    // atoi turns a missing or non-numeric ms into 0.
    SetLatency(r.query("path"), std::chrono::milliseconds(std::atoi(r.query("ms").c_str())));
    WriteJSON(w, 200, nlohmann::json::object());
  });
  ControlRoute("GET", "/_fake/requests", [this](net::ResponseWriter& w, net::Request& r) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& request : Requests(r.query("path"))) list.push_back(requestJSON(request));
    WriteJSON(w, 200, list);
  });
  ControlRoute("DELETE", "/_fake/requests", [this](net::ResponseWriter& w, net::Request&) {
    ClearRequests();
    WriteJSON(w, 200, nlohmann::json::object());
  });
}

}  // namespace fakes
