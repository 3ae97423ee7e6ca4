/*
 * Registers one order's proof videos on the cloud and turns each reply entry into a clip path.
 * createProofVideoGroup opens a device client, asks for one video per camera role, parses the
 * reply's creation time and passes every returned file name through clipPathIn to place it in that
 * time's day folder of the storage folder. A refused name is kept as an error in its own slot, not
 * as a failure of the whole group, so proofIds and filePaths always have the same length and
 * order.
 */
#include "orchestrator/proof_videos.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "cloud/client.h"
#include "media/storage.h"
#include "platform/paths.h"

namespace orchestrator {

namespace fs = std::filesystem;

namespace {

constexpr auto kCloudTimeout = std::chrono::seconds(30);

// The storage folder's year, month and day folders of the time, in local time.
std::string dayFolder(base::Time time) {
  // The day folder follows the local calendar, so a clip created just after local midnight goes
  // into the new day's folder; single digits are zero-padded, so month 3 becomes "03".
  const base::LocalTime local = base::ToLocal(time);
  return (fs::path(media::GetStoragePath()) / fmt::format("{:04d}", local.year) /
          fmt::format("{:02d}", local.month) / fmt::format("{:02d}", local.day))
      .string();
}

}  // namespace

base::Result<std::string> clipPathIn(const std::string& folder, const std::string& fileName) {
  const std::string path = (fs::path(folder) / fileName).string();
  // A link already there would take the clip wherever it points, even when
  // it dangles.
  std::error_code ec;
  // With the error code, a path that does not exist yet gives a status that is not a symlink, so a
  // new file name passes this check.
  const bool link = fs::is_symlink(fs::symlink_status(path, ec));
  // Three refusals: a name that is not a plain file name, an existing link at the target, or a
  // joined path that resolves outside the folder.
  if (!platform::IsPlainFileName(fileName) || link || !platform::IsPathInside(path, folder)) {
    return base::Failf("invalid file name from Kivandor Cloud: {}", base::Quote(fileName));
  }
  return path;
}

base::Result<ProofVideoGroup> createProofVideoGroup(const base::Context& ctx, const std::string& refCode,
                                                    const std::string& videoType, const std::string& saveTarget,
                                                    const std::string& packingStaffId,
                                                    const std::vector<cloud::CameraRole>& roles) {
  auto client = cloud::NewDeviceClient(kCloudTimeout);
  if (!client) return std::unexpected(client.error());
  cloud::CreateProofVideosRequest request{refCode, videoType, saveTarget, packingStaffId, {}};
  for (const cloud::CameraRole& role : roles) request.videos.push_back({role});
  auto reply = client->CreateProofVideos(ctx, request);
  if (!reply) return std::unexpected(reply.error());
  // A creation time that does not parse fails the whole group, even though the cloud answered.
  auto createdAt = base::ParseRFC3339(reply->data.createdAt);
  if (!createdAt) return std::unexpected(createdAt.error());

  const std::string folder = dayFolder(*createdAt);
  ProofVideoGroup group;
  for (const cloud::ProofVideoRecord& video : reply->data.videos) {
    group.proofIds.push_back(video.proofId);
    group.filePaths.push_back(clipPathIn(folder, video.fileName));
  }
  return group;
}

}  // namespace orchestrator
