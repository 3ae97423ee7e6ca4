/*
 * Serves the watermark origin's pages from a background thread on a port the system picks. Every
 * request first counts its path and copies the current probes under the shared State's mutex, then
 * serve routes it. The page's script posts its findings to /_report, where they are stored and
 * WaitForReports is woken. Tests set probes before a page loads, then wait for reports and read
 * Loads and Reports; Clear empties counts and reports but keeps the probes.
 */
#include "fakes/watermark_origin.h"

#include <condition_variable>
#include <mutex>

#include "net/http.h"
#include "net/server.h"

namespace fakes {

// Shared by shared_ptr between the object and the request handler; mu guards all three fields and
// cv wakes WaitForReports.
struct WatermarkOriginServer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  PageProbes probes;
  std::map<std::string, int> loads;
  std::vector<nlohmann::json> reports;
};

namespace {

// The page's script: what it finds goes to /_report before the container
// shows, so that the render has waited for it.
const char* const kPageScript = R"js(
<script>
(async () => {
  const params = new URLSearchParams(location.search);
  const report = { path: location.pathname, token: localStorage.getItem('kivandor:accessToken'),
                   jobId: params.get('jobId'), localPdfUrls: params.getAll('localPdfUrl'), pdf: null, reads: {},
                   sockets: {} };
  const local = params.get('localPdfUrl');
  if (local) {
    try {
      const bytes = new Uint8Array(await (await fetch(local)).arrayBuffer());
      report.pdf = new TextDecoder().decode(bytes.slice(0, 5)) + ' ' + bytes.length;
    } catch (error) {
      report.pdf = 'failed';
    }
  }
  for (const probe of PROBES.fetches) {
    try {
      await (await fetch(probe)).text();
      report.reads[probe] = 'read';
    } catch (error) {
      report.reads[probe] = 'blocked';
    }
  }
  // Frames fire "load" for error pages too; images fire "error".
  const loaded = (element) => new Promise((resolve) => {
    element.onload = element.onerror = resolve;
    document.body.appendChild(element);
  });
  await Promise.all(PROBES.embeds.flatMap((address) => {
    const image = document.createElement('img');
    image.src = address;
    const frame = document.createElement('iframe');
    frame.src = address;
    return [loaded(image), loaded(frame)];
  }));
  for (const probe of PROBES.sockets) {
    report.sockets[probe] = await new Promise((resolve) => {
      const socket = new WebSocket(probe);
      socket.onopen = () => { socket.close(); resolve('open'); };
      socket.onerror = socket.onclose = () => resolve('failed');
    });
  }
  await fetch('/_report', { method: 'POST', body: JSON.stringify(report) });
  const container = document.querySelector('.raw-watermark-container');
  if (container) {
    container.querySelector('.text').textContent = 'WM-OK ' + (report.pdf || 'no-pdf');
    if (report.token !== null) container.querySelector('.token').textContent = '[' + report.token + ']';
    container.style.display = 'block';
  }
})();
</script>
)js";

// Builds the page: the container, hidden by its style until the script shows it, or "FULL-PAGE",
// then a script defining PROBES, then kPageScript. PROBES must come first because kPageScript
// reads it as soon as it runs.
std::string page(bool withContainer, const PageProbes& probes) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "body { margin: 0; background: #fff; font-family: sans-serif; }"
      ".raw-watermark-container { display: none; position: absolute; top: 40%; left: 0; width: 100%; height: 1in;"
      " background: #000; color: #fff; font-size: 28px; }"
      ".token { display: block; font-size: 10px; }"
      "</style></head><body><h1>OTHER CONTENT OF THE PAGE</h1>";
  if (withContainer) {
    html += "<div class=\"raw-watermark-container\"><span class=\"text\"></span><span class=\"token\"></span></div>";
  } else {
    html += "<p>FULL-PAGE</p>";
  }
  const nlohmann::json list = {
      {"fetches", probes.fetches}, {"embeds", probes.embeds}, {"sockets", probes.sockets}};
  html += "<script>const PROBES = " + list.dump() + ";</script>";
  html += kPageScript;
  html += "</body></html>";
  return html;
}

void serve(WatermarkOriginServer::State& state, net::ResponseWriter& w, net::Request& r) {
  PageProbes probes;
  {
    std::lock_guard lock(state.mu);
    // Every request counts, /_report posts and 404s included, under its path alone, so the query
    // is not counted.
    ++state.loads[r.path];
    // Copied under the lock so a SetProbes during the request cannot change the page being built.
    probes = state.probes;
  }
  state.cv.notify_all();
  if (r.method == "POST" && r.path == "/_report") {
    // Parsed without exceptions: a body that is not JSON is stored as a discarded value and still
    // counts as a report.
    const nlohmann::json report = nlohmann::json::parse(r.body(), nullptr, false);
    {
      std::lock_guard lock(state.mu);
      state.reports.push_back(report);
    }
    state.cv.notify_all();
    // The script awaits this answer before it shows the container, so a render that shows the
    // container comes after the report is stored.
    w.WriteHeader(204);
    return;
  }
  if (r.path == "/redirect") {
    // The target comes from the "to" query parameter and is sent as the Location header.
    w.Header().Set("Location", r.query("to"));
    w.WriteHeader(302);
    return;
  }
  // Any path under "/raw-watermark/" gets the page with the container and "/no-container" the one
  // without; "/raw-watermark" itself, lacking the slash, gets 404.
  const bool watermark = r.path.starts_with("/raw-watermark/");
  if (!watermark && r.path != "/no-container") {
    w.WriteHeader(404);
    w.Write("not found");
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // no-store tells the browser not to reuse a cached copy, so each visit is a fresh request.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(page(watermark, probes));
}

}  // namespace

WatermarkOriginServer::WatermarkOriginServer() : state_(std::make_shared<State>()) {
  auto state = state_;
  // Port 0 lets the system choose; origin() reads the chosen port back from the server.
  server_ = std::make_unique<net::Server>("127.0.0.1:0",
                                          [state](net::ResponseWriter& w, net::Request& r) { serve(*state, w, r); });
  (void)server_->Listen();
  serving_ = std::thread([server = server_.get()] { (void)server->Serve(); });
}

WatermarkOriginServer::~WatermarkOriginServer() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  serving_.join();
}

std::string WatermarkOriginServer::origin() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

// Applies from the next request on; pages already served keep the probes they were built with.
void WatermarkOriginServer::SetProbes(PageProbes probes) {
  std::lock_guard lock(state_->mu);
  state_->probes = std::move(probes);
}

int WatermarkOriginServer::Loads(const std::string& path) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->loads.find(path);
  // A path never asked for counts 0.
  return it == state_->loads.end() ? 0 : it->second;
}

std::vector<nlohmann::json> WatermarkOriginServer::Reports() const {
  std::lock_guard lock(state_->mu);
  return state_->reports;
}

bool WatermarkOriginServer::WaitForReports(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is checked under the lock before and after each wake; false when count reports
  // do not arrive in time.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->reports.size() >= count; });
}

void WatermarkOriginServer::Clear() {
  std::lock_guard lock(state_->mu);
  // Probes are kept, so the next page tries the same addresses.
  state_->loads.clear();
  state_->reports.clear();
}

}  // namespace fakes
