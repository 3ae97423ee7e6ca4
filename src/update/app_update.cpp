#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/task.h"
#include "archive/update_location.h"
#include "base/digest.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/stall_watch.h"
#include "platform/folders.h"
#include "media/compression.h"
#include "media/lib_check.h"
#include "media/progress_stream.h"
#include "media/update_archive.h"
#include "update/hand_off.h"
#include "update/hooks.h"
#include "update/local_version.h"
#include "update/release_manifest.h"
#include "update/routes.h"
#include "update/update.h"

namespace update {

namespace fs = std::filesystem;

namespace {

using media::ProgressLine;
using media::ProgressReporter;

constexpr auto kManifestTimeout = std::chrono::seconds(15);

media::ProgressHub updateHub;

// What keeps the update waiting, in the order the line names them. Each is
// read under its owner's own lock, one at a time.
std::vector<std::string> busyReasons() {
  std::vector<std::string> reasons;
  if (media::PendingCompressionJobs() > 0) reasons.emplace_back("đang nén/tải video");
  if (CombineRunningHook && CombineRunningHook()) reasons.emplace_back("đang ghép video");
  if (media::libsProgressHub().Running()) reasons.emplace_back("đang tải thư viện hỗ trợ");
  return reasons;
}

void waitForSystemIdle(ProgressReporter& out, std::chrono::nanoseconds period) {
  for (;;) {
    const std::vector<std::string> reasons = busyReasons();
    if (reasons.empty()) return;
    out.ToAll(ProgressLine("waiting").Str(
        "message", fmt::format("Hệ thống đang bận ({}). Vui lòng đợi...", fmt::join(reasons, ", "))));
    std::this_thread::sleep_for(period);
  }
}

// Turns the bytes written into whole percentages; each new one is a line.
class UpdateWriteCounter {
 public:
  UpdateWriteCounter(ProgressReporter& out, uint64_t total) : out_(out), total_(total) {}
  void Written(uint64_t bytes) {
    downloaded_ += bytes;
    if (total_ == 0) return;
    const int percent = static_cast<int>(static_cast<long double>(downloaded_) / total_ * 100);
    if (percent <= lastPercent_) return;
    lastPercent_ = percent;
    out_.Progress(percent, ProgressLine("downloading").Int("progress", percent));
  }

 private:
  ProgressReporter& out_;
  uint64_t total_;
  uint64_t downloaded_ = 0;
  int lastPercent_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One download of the archive into a new private update folder, through
// the reply's stages; a failure is told by the stage it happened in.
class ArchiveDownload {
 public:
  ArchiveDownload(ProgressReporter& out, std::chrono::milliseconds stallLimit)
      : out_(out), stallLimit_(stallLimit), watch_(stallLimit) {}

  // The folder that holds the archive, or none once the error line is
  // written and the folder removed.
  std::optional<std::string> Run(const std::string& url) {
    net::ClientRequest request;
    request.url = url;
    request.stop = watch_.token();
    request.onResponse = [this](int status, const net::Header& headers) { return begin(status, headers); };
    request.sink = [this](std::string_view piece) { return write(piece); };
    auto reply = net::Do(request);
    std::optional<std::string> closeError;
    if (file_ && std::fclose(file_.release()) != 0) {
      closeError = fmt::format("close {}: {}", archivePath_.string(), std::strerror(errno));
    }
    if (reply && !closeError) return folder_;

    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
    const std::string message =
        reply ? "Không thể hoàn tất file cập nhật: " + *closeError : failureMessage(reply.error());
    out_.ToAll(ProgressLine("error").Str("message", message));
    return std::nullopt;
  }

 private:
  enum class Stage { Request, Status, CreateFile, Body };

  base::Status begin(int status, const net::Header& headers) {
    watch_.Touch();
    if (status != 200) {
      stage_ = Stage::Status;
      statusText_ = std::string(base::TrimSpace(fmt::format("{} {}", status, net::StatusText(status))));
      return base::Fail(statusText_);
    }
    stage_ = Stage::CreateFile;
    auto made = media::MakeUpdateFolder();
    if (!made) return std::unexpected(made.error());
    folder_ = *made;
    archivePath_ = fs::path(folder_) / archive::kUpdateArchiveName;
    file_.reset(std::fopen(archivePath_.c_str(), "w+bx"));
    if (!file_) return base::Failf("open {}: {}", archivePath_.string(), std::strerror(errno));
    stage_ = Stage::Body;
    uint64_t length = 0;
    const std::string lengthText = headers.Get("Content-Length");
    std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    counter_.emplace(out_, length);
    return base::Ok();
  }

  base::Status write(std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), file_.get()) != piece.size()) {
      return base::Failf("write {}: {}", archivePath_.string(), std::strerror(errno));
    }
    watch_.Touch();
    counter_->Written(piece.size());
    return base::Ok();
  }

  // A failure of one of our own steps is told without the request's
  // context; a failed request with it.
  std::string failureMessage(const base::Error& error) const {
    std::string cause = error.cause() != nullptr ? error.cause()->message() : error.message();
    if (watch_.stalled()) cause = fmt::format("no data received for {} ms", stallLimit_.count());
    switch (stage_) {
      case Stage::Request: return "Lỗi khi tải file: " + (watch_.stalled() ? cause : error.message());
      case Stage::Status: return "Lỗi tải file: " + statusText_;
      case Stage::CreateFile: return "Không thể tạo file tạm: " + cause;
      case Stage::Body: break;
    }
    return "Lỗi khi lưu file: " + cause;
  }

  ProgressReporter& out_;
  const std::chrono::milliseconds stallLimit_;
  net::StallWatch watch_;
  Stage stage_ = Stage::Request;
  std::string statusText_;
  std::string folder_;
  fs::path archivePath_;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::optional<UpdateWriteCounter> counter_;
};

// A line for this caller only, before it owns or joins the update.
void toCaller(net::ResponseWriter& w, const ProgressLine& line) {
  w.Write(line.Text());
  w.Flush();
}

// The owner's run, from the idle wait to the hand-off.
void runUpdate(ProgressReporter& out, const releaseAsset& asset, const std::string& remote) {
  const Seams seams = currentSeams();
  waitForSystemIdle(out, seams.idlePollPeriod);
  out.ToAll(
      ProgressLine("downloading").Int("progress", 0).Str("message", "Bắt đầu tải bản cập nhật " + remote + "..."));

  const auto folder = ArchiveDownload(out, seams.downloadStallTimeout).Run(asset.url);
  if (!folder) return;
  const std::string archivePath = (fs::path(*folder) / archive::kUpdateArchiveName).string();
  auto matches = base::FileSHA256Matches(archivePath, asset.sha256);
  if (!matches || !*matches) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    out.ToAll(ProgressLine("error").Str("message", "Checksum bản cập nhật không hợp lệ"));
    return;
  }
  out.ToAll(ProgressLine("success")
                .Str("next_step", "do_nothing")
                .Str("message", "Bản cập nhật đã sẵn sàng. Ứng dụng sẽ khởi động lại sau 2 giây..."));
  app::Go([folder = *folder] { triggerUpdateRestart(folder); });
}

}  // namespace

// POST only: it downloads and installs a program, never on a simple
// cross-site request.
void appUpdateHandler(net::ResponseWriter& w, net::Request& r) {
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    api::Error(w, 405, "method not allowed");
    return;
  }
  media::SetProgressStreamHeaders(w, true);
  const std::string local = localVersion();
  toCaller(w, ProgressLine("checking").Str("message", "Đang kiểm tra phiên bản mới..."));

  auto manifest = loadReleaseManifest(kManifestTimeout);
  if (!manifest) {
    toCaller(w,
             ProgressLine("error").Str("message", "Không thể đọc thông tin cập nhật: " + manifest.error().message()));
    return;
  }
  const std::string remote(base::TrimSpace(manifest->version));
  if (remote == local && r.query("force") != "true") {
    toCaller(w, ProgressLine("up-to-date")
                    .Str("local", local)
                    .Str("remote", remote)
                    .Str("message", "Ứng dụng đã là bản mới nhất."));
    return;
  }
  // Going back to an older release would undo fixes the station runs with.
  if (IsOlderVersion(remote, local)) {
    toCaller(w, ProgressLine("error").Str("message", "Bản phát hành " + remote + " cũ hơn phiên bản đang chạy " +
                                                         local + ", không cập nhật."));
    return;
  }
  auto asset = updateAssetForPlatform(*manifest, platform::kPlatformName);
  if (!asset) {
    toCaller(w, ProgressLine("error").Str("message", asset.error().message()));
    return;
  }

  media::ProgressHub::Entry entry = updateHub.BeginOrJoin();
  if (!entry.owner()) {
    const std::string joinLine = ProgressLine("downloading")
                                     .Int("progress", entry.percent)
                                     .Str("message", "joining existing update process")
                                     .Text();
    media::RelayJoined(w, r, updateHub, entry.joined, joinLine);
    return;
  }
  media::ProgressJobEnd end(updateHub);
  ProgressReporter out(w, updateHub);
  runUpdate(out, *asset, remote);
}

}  // namespace update
