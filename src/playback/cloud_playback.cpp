/*
 * Serves /api/video/play: the route gets the record from the cloud, makes the local day folder
 * from its creation time, then serves a local file or relays the cloud file. The viewers map,
 * under viewersMu, counts requests per proof for as long as each is handled; the caching set,
 * under cachingMu, lets only one background copy per proof start. The background copy checks
 * viewerStays before each piece it writes, so it ends once nobody has watched for the grace time,
 * and it takes the video's name only when the whole file arrived with status 200.
 */
#include "playback/cloud_playback.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "api/api.h"
#include "app/log.h"
#include "app/task.h"
#include "base/context.h"
#include "base/guarded.h"
#include "base/partial_file.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/client.h"
#include "media/storage.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/paths.h"
#include "playback/client_watch.h"
#include "playback/local_files.h"
#include "web/web.h"

namespace playback {

namespace {

namespace fs = std::filesystem;

// Both the cloud client's timeout and the deadline of the download-address call.
constexpr auto kCloudRecordTimeout = std::chrono::seconds(30);
// A download that moves less than this for that long has stalled.
constexpr int64_t kLowSpeedBytes = 1024;
constexpr auto kLowSpeedTime = std::chrono::seconds(60);
// Tried in this order after the record's own name by findLocalFileFlexible.
constexpr std::string_view kDerivedSuffixes[] = {"_transcode", "_combined", "_h264", "_merged"};
// The cloud's framing and cross-origin fields are not ours to repeat.
constexpr std::string_view kNotRelayedHeaders[] = {
    "Connection", "Keep-Alive", "Transfer-Encoding",  "Te",
    "Trailer",    "Upgrade",    "Proxy-Authenticate", "Proxy-Connection"};

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

// Read on every check, so SetCloudPlaybackTimings also reaches copies already running.
base::Guarded<CloudPlaybackTimings>& timings() {
  static base::Guarded<CloudPlaybackTimings> value;
  return value;
}

// Holds only proofs with a count of at least 1; the Viewer destructor erases an entry as it drops
// below 1.
std::mutex viewersMu;
std::map<std::string, int> viewers;
std::mutex cachingMu;
// A proof is in the set from the start of its background copy until startBackgroundCache returns.
std::set<std::string> caching;

// Counts one /api/video/play request for its proof while it is handled.
class Viewer {
 public:
  explicit Viewer(std::string proofId) : proofId_(std::move(proofId)) {
    std::lock_guard lock(viewersMu);
    ++viewers[proofId_];
  }
  ~Viewer() {
    std::lock_guard lock(viewersMu);
    auto it = viewers.find(proofId_);
    if (it != viewers.end() && --it->second < 1) viewers.erase(it);
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

 private:
  std::string proofId_;
};

// The address without its query, for the log (the query holds a signature).
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// fs::status follows links; any error, including one from file_size, makes the result false.
bool isFile(const fs::path& path, uintmax_t* size = nullptr) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  if (size != nullptr) *size = fs::file_size(path, ec);
  return !ec;
}

bool relayedHeader(const std::string& name) {
  // Compared in lower case, so any cross-origin field the cloud sends is left out whatever its
  // case.
  if (base::ToLower(name).starts_with("access-control-")) return false;
  for (std::string_view skipped : kNotRelayedHeaders) {
    if (base::EqualFold(name, skipped)) return false;
  }
  return true;
}

// The address is the cloud's: it may only lead to the internet (or to the
// configured storage), never into this computer or its network.
net::ClientRequest cloudDownload(const std::string& url) {
  net::ClientRequest request;
  request.url = url;
  request.destinations = net::Destinations::PublicOnly;
  // A redirect comes back as the reply instead of being followed, so it cannot lead to another
  // destination.
  request.followRedirects = false;
  request.lowSpeedBytes = kLowSpeedBytes;
  request.lowSpeedTime = kLowSpeedTime;
  return request;
}

// ---- the background copy ----

// True when another download is writing a partial copy of the video; one
// that no running download holds (what a killed run or a broken download
// left) is removed. Checked under the viewers lock, as the viewers decide a
// copy's life.
bool partialCopyInUse(const std::string& proofId, const std::string& localPath) {
  // PartialFileInUse removes a stale partial copy, and the callback logs each removed path.
  std::lock_guard lock(viewersMu);
  return base::PartialFileInUse(localPath, [&](const std::string& stale) {
    log().Warn().Str("proofId", proofId).Str("path", stale).Msg("[recorder] removing stale tmp cache file");
  });
}

// Whether somebody still watches, after the grace for a player's next range
// request.
bool viewerStays(const std::string& proofId) {
  // With the default 5000 ms, a player that ends one range request and starts the next within 5 s
  // keeps the copy going; the sleep blocks only this download's thread.
  if (viewersOf(proofId) > 0) return true;
  std::this_thread::sleep_for(timings().Get().viewerGrace);
  return viewersOf(proofId) > 0;
}

// The copy takes the video's name once whole, never over a file that came
// meanwhile.
void finishCopy(base::PartialFile& copy, const std::string& proofId, const std::string& localPath) {
  std::error_code ec;
  // An error while checking counts as taken, so the copy is discarded rather than risk replacing a
  // file.
  if (fs::exists(localPath, ec) || ec) {
    copy.Discard();
    log().Info().Str("proofId", proofId).Msg("[recorder] background cache completed (file already exists)");
    return;
  }
  // A second guard for a file that appears between the check above and the rename.
  if (auto moved = copy.CommitIfAbsent(); !moved) {
    log().Error().Err(moved.error()).Str("proofId", proofId).Msg("[recorder] failed to rename cache file");
    return;
  }
  log().Info().Str("proofId", proofId).Msg("[recorder] background cache completed 100%");
}

void startBackgroundCache(const std::string& proofId, const std::string& url, const std::string& localPath) {
  // Removes the proof from caching on every return path, so a later play can start a new copy.
  struct LeaveCachingSet {
    const std::string& id;
    ~LeaveCachingSet() {
      std::lock_guard lock(cachingMu);
      caching.erase(id);
    }
  } leave{proofId};

  // Another running download holds the partial copy: this one starts nothing.
  if (partialCopyInUse(proofId, localPath)) return;
  log().Info().Str("proofId", proofId).Msg("[recorder] starting independent background cache");
  if (!net::IsTrustedDownloadAddress(url)) return;

  bool viewerLeft = false;
  std::optional<base::PartialFile> copy;
  net::ClientRequest request = cloudDownload(url);
  request.onResponse = [&](int status, const net::Header&) -> base::Status {
    // A 206 or any other status would not give the whole file; the failure ends the download
    // before a partial copy is made.
    if (status != 200) return base::Fail("not a whole file");
    auto made = base::PartialFile::Beside(localPath);
    if (!made) return std::unexpected(made.error());
    copy = std::move(*made);
    return base::Ok();
  };
  request.sink = [&](std::string_view piece) -> base::Status {
    // Checked before each piece, and may wait the grace time there.
    if (!viewerStays(proofId)) {
      viewerLeft = true;
      return base::Fail("user left");
    }
    // The sink runs only after onResponse accepted a 200, so copy is set here.
    return copy->Write(piece);
  };
  auto done = net::Do(request);
  if (viewerLeft) log().Info().Str("proofId", proofId).Msg("[recorder] user left, stopping background cache");
  // Whatever did not end whole goes with its partial copy.
  if (!done || !copy || done->status != 200) return;
  finishCopy(*copy, proofId, localPath);
}

// ---- the relay ----

void proxyAndCache(net::ResponseWriter& w, net::Request& r, const std::string& url, const std::string& localPath,
                   const std::string& proofId) {
  // Forwarded to the cloud so players can seek through byte ranges.
  const std::string range = r.header("Range");
  if (!fs::exists(localPath)) {
    std::lock_guard lock(cachingMu);
    if (caching.insert(proofId).second) {
      // Captured by value, since the request's strings are gone before the task ends.
      app::Go([proofId, url, localPath] { startBackgroundCache(proofId, url, localPath); });
    }
  }

  // The watch's token stops the cloud fetch when the viewer disconnects.
  const ClientWatch watch(r);
  bool answered = false;
  net::ClientRequest request = cloudDownload(url);
  if (!range.empty()) request.headers.Set("Range", range);
  request.stop = watch.token();
  // The cloud's status, 206 included, goes to the viewer as is, with its relayed header fields.
  request.onResponse = [&](int status, const net::Header& headers) -> base::Status {
    for (const auto& [name, value] : headers.entries()) {
      if (relayedHeader(name)) w.Header().Add(name, value);
    }
    w.WriteHeader(status);
    answered = true;
    return base::Ok();
  };
  request.sink = [&](std::string_view piece) -> base::Status {
    // A failed write ends the fetch.
    if (!w.Write(piece)) return base::Fail("client gone");
    return base::Ok();
  };

  // Starts as a failure, so an address that is refused ends in the 503 branch without any fetch.
  base::Result<net::ClientResponse> relayed = base::Fail("cloud address is not https");
  if (net::IsTrustedDownloadAddress(url)) relayed = net::Do(request);
  // Order of cases: success without a body sends the status alone; success with a body is already
  // sent; a break after the status aborts; no answer at all becomes a 503.
  if (relayed && !answered) {
    // A reply without a body still carries its status.
    w.WriteHeader(relayed->status);
    return;
  }
  if (relayed) return;
  if (answered) {
    // The body broke off: the client must see it cut short.
    w.Abort();
    return;
  }
  log().Error().Err(relayed.error()).Str("url", withoutQuery(url)).Msg("[recorder] failed to fetch from cloud");
  // A refused destination's reason is shown to the viewer.
  if (const auto* refused = relayed.error().As<net::DestinationRefused>()) {
    net::WriteError(w, "Failed to connect to cloud storage: " + refused->reason, 503);
    return;
  }
  net::WriteError(w, "Failed to connect to cloud storage", 503);
}

// ---- the route ----

base::Status playKivandorVideo(net::ResponseWriter& w, net::Request& r, const std::string& proofId,
                               const std::string& cameraRole) {
  auto client = cloud::NewDeviceClient(kCloudRecordTimeout);
  if (!client) return std::unexpected(client.error());
  const ClientWatch watch(r);
  // The call ends after 30 s or as soon as the viewer leaves.
  auto reply =
      client->GetDownloadURL(base::Context::WithTimeout(kCloudRecordTimeout, watch.token()), proofId, cameraRole);
  if (!reply) return std::unexpected(reply.error());
  const cloud::DownloadURL& record = reply->data;

  auto createdAt = base::ParseRFC3339(record.createdAt);
  if (!createdAt) return std::unexpected(createdAt.error());
  // Local calendar day of the creation time: the year has four digits, month and day two, so month
  // 3 becomes the folder 03.
  const base::LocalTime day = base::ToLocal(*createdAt);
  const fs::path folder = fs::path(media::GetStoragePath()) / fmt::format("{:04}", day.year) /
                          fmt::format("{:02}", day.month) / fmt::format("{:02}", day.day);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Failf("mkdir {}: {}", folder.string(), ec.message());

  // The record's name may only name a file in the day folder.
  const std::string fileName = lastPathElement(record.fileName);
  // Keeps the cloud's name from leading out of the day folder.
  if (!platform::IsPlainFileName(fileName)) return base::Failf("invalid file name {}", base::Quote(fileName));

  // A non-empty local file under the name or a derived one is served instead of the cloud file.
  if (const std::string local = findLocalFileFlexible(folder.string(), fileName); !local.empty()) {
    web::ServeFile(w, r, local);
    return base::Ok();
  }
  // The handler turns this failure into a 404.
  if (record.url.empty()) return base::Fail("proof video is not available in cloud");
  proxyAndCache(w, r, record.url, (folder / fileName).string(), proofId);
  return base::Ok();
}

}  // namespace

void SetCloudPlaybackTimings(CloudPlaybackTimings value) { timings().Set(value); }

int viewersOf(const std::string& proofId) {
  std::lock_guard lock(viewersMu);
  auto it = viewers.find(proofId);
  // 0 for a proof that nobody is watching.
  return it == viewers.end() ? 0 : it->second;
}

std::string findLocalFileFlexible(const std::string& folder, const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : fileName.substr(dot);
  // For clip.mp4 the candidates are clip.mp4, clip_transcode.mp4, clip_combined.mp4, clip_h264.mp4
  // and clip_merged.mp4; a name without a dot gets an empty extension.
  const std::string stem = fileName.substr(0, fileName.size() - extension.size());
  std::vector<std::string> names = {fileName};
  for (std::string_view suffix : kDerivedSuffixes) names.push_back(stem + std::string(suffix) + extension);
  for (const std::string& name : names) {
    const fs::path candidate = fs::path(folder) / name;
    uintmax_t size = 0;
    // An empty file is passed over, as one still being made would be.
    if (isFile(candidate, &size) && size > 0) return candidate.string();
  }
  return "";
}

void playVideoHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string proofId = r.query("proofId");
  // Without proofId there is nothing to look up: 400.
  if (proofId.empty()) {
    api::Error(w, 400, "missing proofId param");
    return;
  }
  // Counts the viewer for the whole handling, relay included, which is what keeps the background
  // copy alive.
  const Viewer viewer(proofId);
  if (auto played = playKivandorVideo(w, r, proofId, r.query("cam")); !played) {
    log().Error().Err(played.error()).Str("proofId", proofId).Msg("[recorder] Kivandor playback failed");
    // Every failure of the route is answered with 404 and its message.
    api::Error(w, 404, played.error());
  }
}

}  // namespace playback
