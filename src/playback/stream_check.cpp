#include "playback/stream_check.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/api.h"
#include "app/log.h"
#include "app/stream_sources.h"
#include "app/task.h"
#include "app/task_line.h"
#include "base/base64.h"
#include "base/strings.h"
#include "net/dial_watch.h"
#include "net/socket.h"
#include "net/url.h"
#include "platform/process.h"
#include "playback/client_watch.h"
#include "tools/tool_paths.h"
#include "tools/video_info.h"

namespace playback {

namespace {

// A source's lookup and dial together, counted from when its request came.
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kProbeTimeout = std::chrono::seconds(15);
// One request may not name more sources than this. All requests together
// may have kMaxSourcesInCheck sources in their checks: as many as are
// checked at once (kSourcesChecked) and kMaxWaitingSources waiting beyond
// them; a request that would go beyond is refused whole. A source's lookup
// and dial hold no thread (net/dial_watch.h), only their sockets: every
// source of every request looks up its host and dials at once, so that
// neither a camera nor a name server that never answers holds up anybody
// else's check, nor another source of the same request. The probe needs a
// thread: kConcurrentProbes FFmpeg runs at a time, served in turns between
// requests, one source of each request in turn. However many requests come,
// the checks hold no more threads than these and the dials' watcher.
constexpr size_t kMaxSourcesPerRequest = 32;
constexpr size_t kSourcesChecked = 32;
constexpr size_t kMaxWaitingSources = 128;
constexpr size_t kMaxSourcesInCheck = kSourcesChecked + kMaxWaitingSources;
constexpr size_t kConcurrentProbes = 8;
constexpr std::string_view kDialledSchemes[] = {"rtsp://", "rtsps://", "http://", "https://", "rtmp://", "tcp://"};

// Never destroyed: a task may outlive the statics at the end of the process.
app::TaskLine& probeLine() {
  static auto* line =
      new app::TaskLine(kConcurrentProbes, app::Log(), "[stream-check] A check ended with an exception");
  return *line;
}

std::atomic<size_t> sourcesInCheck{0};

bool takeRoomFor(size_t sources) {
  size_t taken = sourcesInCheck.load();
  do {
    if (taken + sources > kMaxSourcesInCheck) return false;
  } while (!sourcesInCheck.compare_exchange_weak(taken, taken + sources));
  return true;
}

// The checks of one request: its results in the order they finished. It
// holds the room its sources take among all checks, each source's until it
// has reported (or, for one that never started, until the batch goes).
class CheckBatch {
 public:
  // Nothing when the sources find no room.
  static std::shared_ptr<CheckBatch> Start(size_t sources) {
    if (!takeRoomFor(sources)) return nullptr;
    return std::shared_ptr<CheckBatch>(new CheckBatch(sources));
  }
  ~CheckBatch() { sourcesInCheck -= room_; }
  CheckBatch(const CheckBatch&) = delete;
  CheckBatch& operator=(const CheckBatch&) = delete;

  // A source's check has started: Wait waits for its report.
  void Begin() {
    std::lock_guard lock(mu_);
    ++checking_;
  }
  void Add(std::optional<api::Json> result) {
    std::lock_guard lock(mu_);
    --room_;
    --sourcesInCheck;
    if (result) results_.push_back(std::move(*result));
    if (--checking_ == 0) finished_.notify_all();
  }
  // Once every source has started.
  api::Json Wait() {
    std::unique_lock lock(mu_);
    finished_.wait(lock, [this] { return checking_ == 0; });
    return std::move(results_);
  }

 private:
  explicit CheckBatch(size_t sources) : room_(sources) {}

  std::mutex mu_;
  std::condition_variable finished_;
  size_t room_;
  size_t checking_ = 0;
  api::Json results_ = api::Json::array();
};

// One source of a request on its way through its check, from one step to
// the next (lookup, dial, probe). It reports once, when it goes: its result,
// or none when it has none (its client has gone, or a step threw).
class SourceCheck {
 public:
  SourceCheck(std::shared_ptr<CheckBatch> batch, std::string source, std::stop_token stop)
      : batch_(std::move(batch)), source_(std::move(source)), stop_(std::move(stop)) {
    batch_->Begin();
  }
  ~SourceCheck() { batch_->Add(std::move(result_)); }
  SourceCheck(const SourceCheck&) = delete;
  SourceCheck& operator=(const SourceCheck&) = delete;

  const std::string& source() const { return source_; }
  const std::stop_token& stop() const { return stop_; }
  // A client that has gone needs no result: its sources cost nothing more.
  bool clientGone() const { return stop_.stop_requested(); }
  // What tells the requests apart in the lines' turns.
  const void* request() const { return batch_.get(); }
  void Report(api::Json result) { result_ = std::move(result); }

 private:
  std::shared_ptr<CheckBatch> batch_;
  std::string source_;
  std::stop_token stop_;
  std::optional<api::Json> result_;
};

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool shouldPredial(std::string_view source) {
  const std::string lower = base::ToLower(source);
  for (std::string_view scheme : kDialledSchemes) {
    if (lower.starts_with(scheme)) return true;
  }
  if (base::Contains(lower, "://")) return false;
  return lower.find_first_of("= \\/") == std::string::npos;
}

api::Json offline(const std::string& source, std::string_view message, const std::string& error,
                  const std::string& details) {
  return api::Json{
      {"src", source}, {"status", "offline"}, {"message", message}, {"messageError", error}, {"details", details}};
}

std::string codecIn(std::string_view report) {
  if (base::Contains(report, "Video: h264")) return "h264";
  if (base::Contains(report, "Video: hevc") || base::Contains(report, "Video: h265")) return "h265";
  if (base::Contains(report, "Video: mjpeg")) return "mjpeg";
  return "unknown";
}

api::Json unreachable(const std::string& source, const std::string& error) {
  return offline(source, "unreachable: port is closed or IP is down", error, error);
}

api::Json probe(std::stop_token stop, const std::string& source) {
  std::vector<std::string> argv = probeArguments(source);
  argv.insert(argv.begin(), tools::getBinaryPath("ffmpeg"));
  std::string picture, report;
  // A tool that cannot be started leaves an empty report: offline.
  if (auto run = platform::Run(argv, kProbeTimeout, {}, {}, stop)) {
    picture = std::move(run->out);
    report = std::move(run->err);
  }
  if (!base::Contains(report, "Stream #") || !base::Contains(report, "Video:")) {
    return offline(source, "stream appears to be offline or unreachable", tools::extractFFmpegError(report), report);
  }
  return api::Json{{"src", source},
                   {"status", "online"},
                   {"codec", codecIn(report)},
                   {"is_h264", base::Contains(report, "Video: h264")},
                   {"avatar", picture.empty() ? "" : "data:image/jpeg;base64," + base::Base64Encode(picture)}};
}

void probeInTurn(std::shared_ptr<SourceCheck> check) {
  const void* request = check->request();
  probeLine().Add(
      [check = std::move(check)] {
        if (!check->clientGone()) check->Report(probe(check->stop(), check->source()));
      },
      request);
}

// The lookup and the dial wait without a thread; the source is probed once
// it connected.
void dialThenProbe(std::shared_ptr<SourceCheck> check, const std::string& host, const std::string& port,
                   net::Socket::Clock::time_point deadline) {
  const std::stop_token stop = check->stop();
  net::DialInBackground(host, port, deadline, stop, [check = std::move(check)](base::Result<net::Socket> dialled) {
    if (check->clientGone()) return;
    if (!dialled) {
      check->Report(unreachable(check->source(), dialled.error().message()));
      return;
    }
    dialled->Close();
    probeInTurn(check);
  });
}

void startCheck(std::shared_ptr<SourceCheck> check, net::Socket::Clock::time_point dialDeadline) {
  const std::string address = predialAddress(check->source());
  if (address.empty()) {
    probeInTurn(std::move(check));
    return;
  }
  std::string host, port;
  if (auto split = net::SplitHostPort(address, host, port); !split) {
    check->Report(unreachable(check->source(), base::Wrap("dial tcp", split.error()).message()));
    return;
  }
  dialThenProbe(std::move(check), host, port, dialDeadline);
}

}  // namespace

std::string requestedSources(const net::Request& r) {
  const size_t at = r.rawQuery.find("src=");
  if (at == std::string::npos) return r.query("src");
  const std::string raw = r.rawQuery.substr(at + 4);
  auto decoded = net::QueryUnescape(raw);
  return decoded ? *decoded : raw;
}

std::string predialAddress(std::string_view source) {
  if (!shouldPredial(source)) return "";
  std::string_view host = source;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/?"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty()) return "";
  std::string address(host);
  if (!base::Contains(address, ":")) address += ":554";
  return address;
}

std::vector<std::string> probeArguments(const std::string& source) {
  const std::string lower = base::ToLower(source);
  std::vector<std::string> args = app::NetworkProtocolWhitelist();
  if (startsWithAny(lower, {"rtsp://", "rtsps://"})) {
    args.insert(args.end(), {"-rtsp_transport", "tcp", "-rtsp_flags", "prefer_tcp"});
  }
  if (startsWithAny(lower, {"rtsp://", "rtsps://", "http://", "https://", "tcp://"})) {
    args.insert(args.end(), {"-timeout", "5000000"});
  }
  args.insert(args.end(), {"-analyzeduration", "1000000", "-probesize", "1000000", "-i", source, "-an", "-sn",
                           "-frames:v", "1", "-f", "image2pipe", "-vcodec", "mjpeg", "-"});
  return args;
}

void checkStreamHandler(net::ResponseWriter& w, net::Request& r) {
  const auto dialDeadline = net::Socket::Clock::now() + kDialTimeout;
  const std::string text = requestedSources(r);
  if (text.empty()) {
    api::Error(w, 400, "missing src param");
    return;
  }
  std::vector<std::string> sources;
  for (const std::string& piece : base::Split(text, ",")) {
    const std::string_view trimmed = base::TrimSpace(piece);
    if (!trimmed.empty()) sources.emplace_back(trimmed);
  }
  if (sources.size() > kMaxSourcesPerRequest) {
    api::Error(w, 400, "too many sources: at most " + std::to_string(kMaxSourcesPerRequest) + " per request");
    return;
  }
  for (const std::string& source : sources) {
    if (!app::IsNetworkStreamSource(source)) {
      api::Error(w, 400, "not a network camera address (rtsp, rtsps, http or https): " + source);
      return;
    }
  }

  const ClientWatch watch(r);
  auto batch = CheckBatch::Start(sources.size());
  if (!batch) {
    api::Error(w, 503,
               "too many stream checks at once: at most " + std::to_string(kMaxWaitingSources) +
                   " sources may wait for a check, try again shortly");
    return;
  }
  for (const std::string& source : sources) {
    // A check that threw leaves its source out of the reply.
    (void)app::RunCatching(
        [&] { startCheck(std::make_shared<SourceCheck>(batch, source, watch.token()), dialDeadline); });
  }
  api::Success(w, batch->Wait());
}

}  // namespace playback
