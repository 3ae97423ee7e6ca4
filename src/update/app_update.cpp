/*
 * Handles one update request. The caller checks the release manifest alone; a single owner then
 * waits until the system is idle, downloads the archive into a private folder and checks its
 * SHA-256. It finally hands the folder to the restart task, while other callers join the same run
 * through updateHub. Lines before owning go only to the caller. From then on, the ProgressReporter
 * writes each line to the owner and every joiner. The job ends on every path out of the owner's
 * run.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/task.h"
#include "archive/update_location.h"
#include "base/digest.h"
#include "base/strings.h"
#include "media/compression.h"
#include "platform/folders.h"
#include "playback/combine.h"
#include "tools/archive_download.h"
#include "tools/lib_check.h"
#include "tools/progress_stream.h"
#include "tools/update_archive.h"
#include "update/hand_off.h"
#include "update/local_version.h"
#include "update/release_manifest.h"
#include "update/routes.h"
#include "update/update.h"

namespace update {

namespace fs = std::filesystem;

namespace {

using tools::ProgressLine;
using tools::ProgressReporter;

constexpr auto kManifestTimeout = std::chrono::seconds(15);

// One hub is shared by every request, so at most one update download runs at a time.
tools::ProgressHub updateHub;

// What keeps the update waiting, in the order the line names them. Each is
// read under its owner's own lock, one at a time.
std::vector<std::string> busyReasons() {
  std::vector<std::string> reasons;
  if (media::PendingCompressionJobs() > 0) reasons.emplace_back("đang nén/tải video");
  if (playback::CombineRunning()) reasons.emplace_back("đang ghép video");
  if (tools::libsProgressHub().Running()) reasons.emplace_back("đang tải thư viện hỗ trợ");
  return reasons;
}

void waitForSystemIdle(ProgressReporter& out, std::chrono::nanoseconds period) {
  for (;;) {
    const std::vector<std::string> reasons = busyReasons();
    // Each pass rereads every reason, so the wait ends as soon as all three are clear.
    if (reasons.empty()) return;
    out.ToAll(ProgressLine("waiting").Str(
        "message", fmt::format("Hệ thống đang bận ({}). Vui lòng đợi...", fmt::join(reasons, ", "))));
    std::this_thread::sleep_for(period);
  }
}

// Turns the bytes received into whole percentages; each new one is a line.
class UpdateWriteCounter {
 public:
  UpdateWriteCounter(ProgressReporter& out, uint64_t total) : out_(out), total_(total) {}
  void Received(uint64_t downloaded) {
    // A total of 0 (length unknown) produces no percentage lines.
    if (total_ == 0) return;
    // long double keeps the division from overflowing or truncating early. 512 of 2048 bytes gives
    // 25, and repeats of 25 are dropped below.
    const int percent = static_cast<int>(static_cast<long double>(downloaded) / total_ * 100);
    if (percent <= lastPercent_) return;
    lastPercent_ = percent;
    out_.Progress(percent, ProgressLine("downloading").Int("progress", percent));
  }

 private:
  ProgressReporter& out_;
  uint64_t total_;
  int lastPercent_ = 0;
};

// Downloads the archive into a new private update folder. Gives the folder,
// or none once the error line is written and the folder removed.
std::optional<std::string> downloadArchive(ProgressReporter& out, const std::string& url,
                                           std::chrono::milliseconds stallLimit) {
  auto folder = tools::MakeUpdateFolder();
  if (!folder) {
    out.ToAll(ProgressLine("error").Str("message", "Không thể tạo file tạm: " + folder.error().message()));
    return std::nullopt;
  }
  std::optional<UpdateWriteCounter> counter;
  tools::ArchiveDownload job;
  job.url = url;
  job.file = fs::path(*folder) / archive::kUpdateArchiveName;
  job.stallLimit = stallLimit;
  job.destinations = net::Destinations::PublicOnly;  // the manifest's address
  job.onProgress = [&](uint64_t received, uint64_t length) {
    // The counter is made on the first callback, with that call's length. Lengths in later calls
    // are not read.
    if (!counter) counter.emplace(out, length);
    counter->Received(received);
  };
  auto done = tools::DownloadArchive(job);
  if (done) return *folder;

  std::error_code ec;
  // The folder is removed before the error line goes out, so no partial archive stays behind.
  fs::remove_all(*folder, ec);
  using Stage = tools::DownloadFailure::Stage;
  const tools::DownloadFailure& failure = done.error();
  std::string message;
  // Each stage gets its own message prefix, and the failure's text follows it.
  switch (failure.stage) {
    case Stage::Request: message = "Lỗi khi tải file: "; break;
    case Stage::Status: message = "Lỗi tải file: "; break;
    case Stage::CreateFile: message = "Không thể tạo file tạm: "; break;
    case Stage::Body: message = "Lỗi khi lưu file: "; break;
    case Stage::Close: message = "Không thể hoàn tất file cập nhật: "; break;
  }
  out.ToAll(ProgressLine("error").Str("message", message + failure.text));
  return std::nullopt;
}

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

  const auto folder = downloadArchive(out, asset.url, seams.downloadStallTimeout);
  if (!folder) return;
  const std::string archivePath = (fs::path(*folder) / archive::kUpdateArchiveName).string();
  auto matches = base::FileSHA256Matches(archivePath, asset.sha256);
  // A digest that cannot be read is handled like a mismatch: the folder is removed and an error
  // line is sent.
  if (!matches || !*matches) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    out.ToAll(ProgressLine("error").Str("message", "Checksum bản cập nhật không hợp lệ"));
    return;
  }
  // This terminal line ends every joiner's relay.
  out.ToAll(ProgressLine("success")
                .Str("next_step", "do_nothing")
                .Str("message", "Bản cập nhật đã sẵn sàng. Ứng dụng sẽ khởi động lại sau 2 giây..."));
  // The hand-off runs in its own task with its own copy of the folder path, so this reply can
  // finish and the job can end first.
  app::Go([folder = *folder] { triggerUpdateRestart(folder); });
}

}  // namespace

void appUpdateHandler(net::ResponseWriter& w, net::Request& r) {
  tools::SetProgressStreamHeaders(w, true);
  const std::string local = localVersion();
  toCaller(w, ProgressLine("checking").Str("message", "Đang kiểm tra phiên bản mới..."));

  auto manifest = loadReleaseManifest(kManifestTimeout);
  if (!manifest) {
    toCaller(w,
             ProgressLine("error").Str("message", "Không thể đọc thông tin cập nhật: " + manifest.error().message()));
    return;
  }
  const std::string remote(base::TrimSpace(manifest->version));
  // With force=true, the same version is downloaded again.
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

  // Every caller repeats the manifest checks above before joining, so a caller whose checks fail
  // never reaches the running update.
  tools::ProgressHub::Entry entry = updateHub.BeginOrJoin();
  if (!entry.owner()) {
    // A joiner starts from the percentage stored at the moment it joined.
    const std::string joinLine = ProgressLine("downloading")
                                     .Int("progress", entry.percent)
                                     .Str("message", "joining existing update process")
                                     .Text();
    tools::RelayJoined(w, r, updateHub, entry.joined, joinLine);
    return;
  }
  // This is declared before the reporter, so EndJob runs after the reporter is gone, on every
  // return from runUpdate.
  tools::ProgressJobEnd end(updateHub);
  ProgressReporter out(w, updateHub);
  runUpdate(out, *asset, remote);
}

}  // namespace update
