#include "playback/stream_check.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include "api/api.h"
#include "app/log.h"
#include "app/stream_sources.h"
#include "app/task.h"
#include "base/base64.h"
#include "base/strings.h"
#include "net/conn.h"
#include "net/socket.h"
#include "net/url.h"
#include "platform/process.h"
#include "playback/client_watch.h"
#include "tools/tool_paths.h"
#include "tools/video_info.h"

namespace playback {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kProbeTimeout = std::chrono::seconds(15);
// One request may not name more sources than this. The checks of all
// requests share kCheckWorkers workers (enough to dial one request's sources
// at once), of which at most kConcurrentProbes run FFmpeg at a time; at most
// kMaxWaitingSources sources wait for a worker, and a request that would go
// beyond is refused whole. However many requests come, the checks hold no
// more threads than that.
constexpr size_t kMaxSourcesPerRequest = 32;
constexpr size_t kCheckWorkers = 32;
constexpr std::ptrdiff_t kConcurrentProbes = 8;
constexpr size_t kMaxWaitingSources = 128;
constexpr std::string_view kDialledSchemes[] = {"rtsp://", "rtsps://", "http://", "https://", "rtmp://", "tcp://"};

std::counting_semaphore<kConcurrentProbes>& probeSlots() {
  static std::counting_semaphore<kConcurrentProbes> slots(kConcurrentProbes);
  return slots;
}

// The sources waiting for a check, served by workers started as they are
// needed, up to kCheckWorkers, each ending once nothing waits. Never
// destroyed: a worker may outlive the statics at the end of the process.
class CheckQueue {
 public:
  using Job = std::function<void()>;

  // Queues the jobs, all or none: false when that would make more than
  // kMaxWaitingSources wait.
  bool TryQueue(std::vector<Job> jobs) {
    size_t toStart = 0;
    {
      std::lock_guard lock(mu_);
      if (waiting_.size() + jobs.size() > kMaxWaitingSources) return false;
      for (Job& job : jobs) waiting_.push_back(std::move(job));
      toStart = std::min(kCheckWorkers - workers_, waiting_.size());
      workers_ += toStart;
    }
    for (size_t i = 0; i < toStart; ++i) startWorker();
    return true;
  }

 private:
  void startWorker() {
    try {
      std::thread([this] { work(); }).detach();
      return;
    } catch (const std::system_error& e) {
      app::Log().Warn().Str("error", e.what()).Msg("[stream-check] cannot start a check worker");
    }
    // Out of threads: the caller serves the queue itself rather than leave
    // it to no worker at all.
    std::unique_lock lock(mu_);
    if (workers_ > 1 || waiting_.empty()) {
      --workers_;
      return;
    }
    lock.unlock();
    work();
  }

  void work() {
    std::unique_lock lock(mu_);
    while (!waiting_.empty()) {
      Job job = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    --workers_;
  }

  std::mutex mu_;
  std::deque<Job> waiting_;
  size_t workers_ = 0;  // started, or about to be
};

CheckQueue& checkQueue() {
  static auto* queue = new CheckQueue;
  return *queue;
}

// The checks of one request: its results in the order they finished.
class CheckBatch {
 public:
  explicit CheckBatch(size_t sources) : left_(sources) {}

  void Add(std::optional<api::Json> result) {
    std::lock_guard lock(mu_);
    if (result) results_.push_back(std::move(*result));
    if (--left_ == 0) finished_.notify_all();
  }
  api::Json Wait() {
    std::unique_lock lock(mu_);
    finished_.wait(lock, [this] { return left_ == 0; });
    return std::move(results_);
  }

 private:
  std::mutex mu_;
  std::condition_variable finished_;
  size_t left_;
  api::Json results_ = api::Json::array();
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

base::Status dial(const std::string& address) {
  std::string host, port;
  if (auto split = net::SplitHostPort(address, host, port); !split) return base::FailWrap("dial tcp", split.error());
  auto conn = net::Dial(host, port, kDialTimeout);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->Close();
  return base::Ok();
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

api::Json checkSingleStream(std::stop_token stop, const std::string& source) {
  if (const std::string address = predialAddress(source); !address.empty()) {
    if (auto dialled = dial(address); !dialled) {
      const std::string error = dialled.error().message();
      return offline(source, "unreachable: port is closed or IP is down", error, error);
    }
  }

  std::vector<std::string> argv = probeArguments(source);
  argv.insert(argv.begin(), tools::getBinaryPath("ffmpeg"));
  std::string picture, report;
  probeSlots().acquire();
  auto run = platform::Run(argv, kProbeTimeout, {}, {}, stop);
  probeSlots().release();
  // A tool that cannot be started leaves an empty report: offline.
  if (run) {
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

void checkStreamHandler(net::ResponseWriter& w, net::Request& r) {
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
  auto batch = std::make_shared<CheckBatch>(sources.size());
  std::vector<CheckQueue::Job> jobs;
  for (const std::string& source : sources) {
    jobs.emplace_back([batch, source, stop = watch.token()] {
      // A client that has gone needs no result: its sources cost nothing.
      // A check that threw leaves its source out of the reply.
      std::optional<api::Json> result;
      if (!stop.stop_requested()) (void)app::RunCatching([&] { result = checkSingleStream(stop, source); });
      batch->Add(std::move(result));
    });
  }
  if (!checkQueue().TryQueue(std::move(jobs))) {
    api::Error(w, 503,
               "too many stream checks at once: at most " + std::to_string(kMaxWaitingSources) +
                   " sources may wait for a check, try again shortly");
    return;
  }
  api::Success(w, batch->Wait());
}

}  // namespace playback
