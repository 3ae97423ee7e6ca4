// Kivandor: start routine, loopback server, origin check, forward to the
// streaming server, and the exit routine.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "app/stopping.h"
#include "app/system_time.h"
#include "app/tray.h"
#include "auth/auth.h"
#include "barcode/barcode.h"
#include "base/env.h"
#include "base/strings.h"
#include "base/throttle.h"
#include "cache/cache.h"
#include "camera/camera.h"
#include "dahua/dahua.h"
#include "db/db.h"
#include "externalapi/externalapi.h"
#include "i18n/i18n.h"
#include "jobs/recording_events.h"
#include "manager/manager.h"
#include "media/media.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/router.h"
#include "net/server.h"
#include "platform/free_memory.h"
#include "platform/signals.h"
#include "platform/socket_owner.h"
#include "playback/playback.h"
#include "printer/origins.h"
#include "printer/printer.h"
#include "tools/tools.h"
#include "update/hooks.h"
#include "update/update.h"
#include "uploader/uploader.h"
#include "web/dist_files.h"
#include "web/web.h"
#include "ws/ws.h"

namespace {

constexpr const char* kListenAddress = "127.0.0.1:1984";
constexpr const char* kStreamingServerAddress = "127.0.0.1:1986";
constexpr auto kShutdownDeadline = std::chrono::seconds(5);

constexpr std::string_view kExactOrigins[] = {
    "http://localhost:1984", "http://127.0.0.1:1984", "https://kivandor.com", "https://www.kivandor.com",
};
// The web interface's development servers. Any local user can listen on
// these ports and would drive the whole API through the owner's browser, so
// they are allowed only in a build that asks for them (KIVANDOR_DEV_ORIGINS)
// or when KIVANDOR_ALLOWED_ORIGINS names them.
constexpr std::string_view kDevelopmentOrigins[] = {
    "http://localhost:3000",
    "http://localhost:5184",
    "http://127.0.0.1:5184",
    "http://app.kivandor.localhost:3000",
};
#ifdef KIVANDOR_DEV_ORIGINS
constexpr bool kAllowDevelopmentOrigins = true;
#else
constexpr bool kAllowDevelopmentOrigins = false;
#endif
constexpr std::string_view kOriginPrefixes[] = {"chrome-extension://", "moz-extension://"};

// Only these Host values reach the service, so that a web page cannot talk to
// it through a domain name that resolves to 127.0.0.1.
constexpr std::string_view kAllowedHosts[] = {"127.0.0.1:1984", "localhost:1984"};

// A user refused a connection is named in the log at most this often.
constexpr auto kRefusedPeerLogInterval = std::chrono::minutes(1);

struct Service {
  app::Logger log = app::GetLogger("manager");
  std::unique_ptr<net::ReverseProxy> proxy;
  std::unique_ptr<net::Server> server;
  // Requested by a second stop signal: the exit routine waits no longer for
  // requests still running.
  std::stop_source stopWaiting;
  base::Throttle refusedPeers{kRefusedPeerLogInterval};
};

Service& service() {
  static Service instance;
  return instance;
}

bool isAllowedOrigin(std::string_view origin) {
  for (auto exact : kExactOrigins) {
    if (origin == exact) return true;
  }
  if (kAllowDevelopmentOrigins) {
    for (auto development : kDevelopmentOrigins) {
      if (origin == development) return true;
    }
  }
  for (auto prefix : kOriginPrefixes) {
    if (origin.starts_with(prefix)) return true;
  }
  // The watermark pages read a job's file from here (printing).
  if (origin == printer::WatermarkOrigin()) return true;
  const std::string extra = base::Getenv("KIVANDOR_ALLOWED_ORIGINS");
  if (extra.empty()) return false;
  for (const auto& entry : base::Split(extra, ",")) {
    if (base::TrimSpace(entry) == origin) return true;
  }
  return false;
}

bool isAllowedHost(std::string_view host) {
  for (auto allowed : kAllowedHosts) {
    if (host == allowed) return true;
  }
  return false;
}

// Requests a page of another site made: browsers mark them, and a page on
// another port of this machine is of another origin but the same site.
bool fromAnotherPage(const net::Request& r) {
  const std::string header = r.header("Sec-Fetch-Site");
  const std::string_view site = base::TrimSpace(header);
  return base::EqualFold(site, "cross-site") || base::EqualFold(site, "same-site");
}

// What another site may still open here without an allowed Origin, and only
// as the browser's own navigation (a followed link or redirect, a frame):
// the way back from the cloud's sign-in page, whose state check guards the
// pairing, and the web interface's pages, which the dashboard frames.
bool isOpenNavigation(const net::Request& r) {
  if (r.method != "GET" || !base::EqualFold(base::TrimSpace(r.header("Sec-Fetch-Mode")), "navigate")) return false;
  const std::string destination = base::ToLower(base::TrimSpace(r.header("Sec-Fetch-Dest")));
  if (destination != "document" && destination != "iframe") return false;
  return r.path == "/auth/callback" || r.path == "/ui" || r.path.starts_with("/ui/");
}

// A refusal closes the connection, so it goes out before the client has to
// send a body nobody will read.
void refuse(net::ResponseWriter& w, std::string_view text) {
  w.Header().Set("Connection", "close");
  net::WriteError(w, text, 403);
}

net::Handler coreMiddleware(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (!isAllowedHost(r.host)) {
      refuse(w, "host is not allowed");
      return;
    }
    const std::string origin = r.header("Origin");
    // Without an allowed Origin (an image, a link, a form on any web page) a
    // request of another page must not reach a route that changes something.
    if (origin.empty() && fromAnotherPage(r) && !isOpenNavigation(r)) {
      refuse(w, "origin is not allowed");
      return;
    }
    if (!origin.empty()) {
      if (!isAllowedOrigin(origin)) {
        refuse(w, "origin is not allowed");
        return;
      }
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Vary", "Origin");
    }
    w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS, PATCH");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
    w.Header().Set("Access-Control-Expose-Headers", "X-Thumbnail-Source, X-Camera-Type, X-Camera-Ip");
    if (r.method == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    next(w, r);
  };
}

void uiRedirectHandler(net::ResponseWriter& w, net::Request& r) {
  std::string target = "/ui/";
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  net::Redirect(w, r, target, 308);
}

void streamingServerForward(net::ResponseWriter& w, net::Request& r) {
  const Service& s = service();
  if (base::ToLower(r.header("Upgrade")) == "websocket") {
    s.log.Trace().Str("path", r.path).Msg("Proxying WebSocket to worker");
    net::ProxyWebSocket(w, r, kStreamingServerAddress);
    return;
  }
  s.log.Trace().Str("method", r.method).Str("path", r.path).Msg("Proxying request to worker");
  s.proxy->ServeHTTP(w, r);
}

void registerCoreRoutes() {
  auto& router = net::DefaultRouter();
  router.Handle("/ui/", net::StripPrefix("/ui/", web::Handler()));
  router.Handle("/ui", uiRedirectHandler);
  router.Handle("/", streamingServerForward);
}

// What the server and the forward cannot answer with (a handler that failed,
// a connection limit reached, an unreadable upstream) goes to the log.
void logServerError(std::string_view text) { service().log.Error().Msg(text); }

// The service has no login: on a shared machine every local user could
// drive it through 127.0.0.1:1984. Only its own user and the administrator
// are served; the connection of anyone else is closed unread.
bool admitLocalPeer(int fd) {
  auto owner = platform::LocalPeerOwner(fd);
  if (owner && platform::IsOwnUserOrAdmin(*owner)) return true;
  // A client that has gone already leaves nothing to serve or to report.
  if ((owner && !owner->held) || (!owner && owner.error().Is(platform::kPeerSocketGone))) return false;
  Service& s = service();
  const std::string peer = owner ? std::to_string(owner->uid) : "unknown";
  uint64_t refusedMeanwhile = 0;
  if (!s.refusedPeers.Allow(peer, std::chrono::steady_clock::now(), &refusedMeanwhile)) return false;
  app::Event line = s.log.Warn();
  line.Str("user", peer);
  if (!owner) line.Err(owner.error());
  line.Uint("refusedSinceLastLine", refusedMeanwhile).Msg("refused a connection of another local user");
  return false;
}

void startServer() {
  Service& s = service();
  net::ServerOptions options;
  options.admitConnection = admitLocalPeer;
  s.server = std::make_unique<net::Server>(kListenAddress,
                                           coreMiddleware([](net::ResponseWriter& w, net::Request& r) {
                                             net::DefaultRouter().ServeHTTP(w, r);
                                           }),
                                           std::move(options));
  s.server->SetErrorLog(logServerError);
  std::thread([&s] {
    s.log.Info().Str("port", "1984").Msg("Cổng chính 1984 đã sẵn sàng");
    auto served = s.server->ListenAndServe();
    if (!served && !served.error().Is(net::Server::kServerClosed)) {
      s.log.Fatal().Err(served.error()).Msg("Không thể mở cổng 1984");
    }
  }).detach();
}

// The tray shows the web interface's icon.
std::string trayIcon() {
  for (const base::EmbeddedFile& file : webDistFiles()) {
    if (file.path == "favicon.ico") return std::string(file.data);
  }
  return "";
}

// The session shows its account in the tray; camera wraps these hooks in
// its Init, so they are installed before the modules start.
void installAccountHooks() {
  auth::LoginHook = [](const auth::AccountData& account) { app::UpdateTrayAccount(&account); };
  auth::LogoutHook = [] { app::UpdateTrayAccount(nullptr); };
}

void startSignalWatcher() {
  std::thread([] {
    platform::WaitForStopSignal();
    service().log.Info().Msg("Nhận tín hiệu dừng từ Terminal...");
    app::QuitTray();
    // Whoever signals again does not want to wait for the requests that hold
    // the shutdown up.
    platform::WaitForStopSignal();
    service().stopWaiting.request_stop();
  }).detach();
}

// What the exit routine and the update's hand-off stop, in this order: the
// streaming server, the Dahua search, the cameras and their jobs, the media
// and printing work, the hub.
void stopModules() {
  manager::Stop();
  dahua::Stop();
  camera::Stop();
  media::Stop();
  playback::Stop();
  printer::Stop();
  ws::Stop();
}

// The hand-off ends the process without the exit routine: the recordings
// end at this moment (the next start cuts them up to it) and the modules
// stop as on an exit, so that no capture writes on while the launcher works.
void stopForHandOff() {
  app::BeginStopping();
  service().log.Info().Msg("Stopping for the update");
  jobs::EndAllEventsBeforeExit();
  stopModules();
}

[[noreturn]] void exitRoutine() {
  Service& s = service();
  // First, so that requests waiting on a probe or a bring-up end now and
  // the server's shutdown below has none to wait for.
  app::BeginStopping();
  s.log.Info().Msg("Đang dừng ứng dụng...");
  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  // The orders being packed end now, before the cameras stop: the next
  // start cuts each up to this moment, and the time the service is down
  // never counts as video the cameras failed to send.
  jobs::EndAllEventsBeforeExit();
  stopModules();
  if (auto stopped = s.server->Shutdown(deadline, s.stopWaiting.get_token()); !stopped) {
    s.log.Error().Err(stopped.error()).Msg("Lỗi khi đóng server");
  }
  s.log.Info().Msg("Đã thoát an toàn");
  app::CloseLogFile();
  std::fflush(nullptr);
  // Tasks may still be running; ending here keeps them from touching state
  // that static destructors would tear down.
  std::_Exit(0);
}

// The update hands over to the launcher from a task of its own, without
// the exit routine.
void installHandOffHook() { update::HandOffHook = stopForHandOff; }

}  // namespace

int main() {
  // Before any thread exists, so that every thread inherits the blocked mask
  // and only the watcher receives the stop signals.
  platform::BlockStopSignals();
  platform::KeepLargeBlocksInOwnMappings();

  // What other runtimes do while loading modules: the shared cache and its
  // sweep exist before the start routine proper.
  cache::Init();

  app::Init();
  app::StartSystemTimeCheck();
  Service& s = service();

  if (auto opened = db::Init(); !opened) {
    s.log.Fatal().Err(opened.error()).Msg("Không thể khởi tạo database");
  }
  s.log.Info().Msg("Bắt đầu khởi chạy Kivandor Recorder");

  if (auto loaded = i18n::Init("internal/kivandor/i18n"); !loaded) {
    s.log.Warn().Err(loaded.error()).Msg("Không thể khởi tạo i18n, sẽ dùng ngôn ngữ mặc định");
  }

  net::ProxyOptions proxyOptions;
  proxyOptions.errorLog = logServerError;
  s.proxy = std::make_unique<net::ReverseProxy>(kStreamingServerAddress, std::move(proxyOptions));
  s.log.Info().Msg("Đăng ký các module Kivandor (Printer, Barcode, Recorder, Camera, WebSocket)...");
  installAccountHooks();
  installHandOffHook();

  // Module start-up, in this order: auth, externalapi, ws, printer, barcode,
  // uploader, tools, recorder, playback, camera, manager.
  auth::Init();
  externalapi::Init();
  ws::Init();
  printer::Init();
  barcode::Init();
  uploader::Init();
  tools::Init();
  media::Init();
  playback::Init();
  update::Init();
  camera::Init();
  // The recovery of moved Dahua cameras reads the store camera has loaded.
  dahua::Init();
  manager::Init();
  // After every module's start-up, so that the hooks a restored session calls
  // are installed and wrapped.
  auth::StartSessionRestore();

  registerCoreRoutes();
  startServer();
  startSignalWatcher();

  s.log.Info().Msg("Khởi chạy System Tray (Menu Bar)...");
  app::RunTray(trayIcon(), exitRoutine);
  // Only reached when the tray ends without its exit callback.
  db::Close();
  app::CloseLogFile();
  std::fflush(nullptr);
  std::_Exit(0);
}
