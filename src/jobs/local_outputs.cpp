/*
 * Works out where a proof's local video forms lie and which of them to play, and turns a file path
 * into a playback link. Every lookup starts from dateFolder and nameBases, then tries each suffix
 * against each base in order; linkOf and FindBestLocalFile differ in what counts as present (any
 * non-folder entry versus a non-empty regular file) and in their fallbacks. refreshPlayableURL
 * gathers these links for a transcode job and its other proof, then writes them into the job's
 * record in one change.
 */
#include "jobs/local_outputs.h"

#include <sys/stat.h>

#include <array>
#include <map>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "jobs/transcode_jobs.h"
#include "media/storage.h"
#include "net/url.h"
#include "platform/paths.h"
#include "uploader/uploader.h"

namespace jobs {

namespace fs = std::filesystem;

namespace {

// A recordAt above this is read as milliseconds and divided by 1000; at or below it, as seconds.
constexpr int64_t kMillisecondsAbove = 10'000'000'000;
constexpr const char* kTranscodeSuffix = "_transcode.mp4";
constexpr const char* kStampedSuffix = "_stamped.mp4";
constexpr std::array kEditSuffixes = {"_hstacked.mp4", "_vstacked.mp4", "_piped.mp4", "_stamped.mp4"};

// Backslashes become slashes and trailing slashes are dropped before the last element is taken, so
// "a\b\" gives "b"; a lone "/" stays "/".
std::string lastElement(std::string path) {
  path = base::ReplaceAll(std::move(path), "\\", "/");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bases of the proof's file names, in the order they are tried.
std::vector<std::string> nameBases(const std::string& proofId, const models::CloudMediaMetadata& media) {
  std::vector<std::string> bases;
  // Example: filePath "x/A12.mkv" with proofId "P7" gives the bases "A12" then "P7"; with proofId
  // "A12" only "A12". A file name without a dot gives no base from the file.
  if (!media.filePath.empty()) {
    const std::string name = lastElement(media.filePath);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      std::string base = name.substr(0, dot);
      if (platform::IsPlainFileName(base)) bases.push_back(std::move(base));
    }
  }
  // The proof id is skipped only when it equals the first base, so it is never listed twice.
  if ((bases.empty() || bases.front() != proofId) && platform::IsPlainFileName(proofId)) bases.push_back(proofId);
  return bases;
}

fs::path dateFolder(const models::CloudMediaMetadata& media) {
  // Example: 1,700,000,000,000 is above the threshold and becomes 1,700,000,000 seconds;
  // 1,700,000,000 is used as it is.
  const int64_t seconds = media.recordAt > kMillisecondsAbove ? media.recordAt / 1000 : media.recordAt;
  const base::LocalTime day = base::ToLocal(base::Time::FromUnix(seconds));
  return fs::path(media::GetStoragePath()) / fmt::format("{:04d}", day.year) / fmt::format("{:02d}", day.month) /
         fmt::format("{:02d}", day.day);
}

bool isNonEmptyFile(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

bool existsAndIsNoFolder(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The clip counts as playable as it is only when it is H.264.
bool isH264(const models::CloudMediaMetadata& media) {
  // An empty codec counts as H.264 as long as the record names a file.
  return media.videoCodec == "h264" || (media.videoCodec.empty() && !media.filePath.empty());
}

// The clip as the storage search finds it (hash checked), when it lies in
// the storage folder: a cloud record's file name is no way out of it.
std::string sourceClip(const models::CloudMediaMetadata& media) {
  std::string found = media::FindLocalFileSmart(true, media);
  // A found path outside the storage folder is dropped, so callers get "" as if nothing was found.
  if (found.empty() || !platform::IsPathInside(found, media::GetStoragePath())) return "";
  return found;
}

// The link of one form of the proof, or none when no file of it exists.
std::optional<std::string> linkOf(const std::string& proofId, const models::CloudMediaMetadata& media,
                                  std::string_view suffix) {
  const fs::path folder = dateFolder(media);
  const std::vector<std::string> bases = nameBases(proofId, media);
  for (const auto& base : bases) {
    const std::string path = (folder / (base + std::string(suffix))).string();
    // Here any existing non-folder entry counts, empty files included, unlike FindBestLocalFile.
    if (existsAndIsNoFolder(path)) return PlaybackURL(path);
  }
  // Only the H.264 copy has fallbacks, and only for an H.264 proof: the plain <base>.mp4, then the
  // clip the storage search finds.
  if (suffix != kTranscodeSuffix || !isH264(media)) return std::nullopt;
  for (const auto& base : bases) {
    const std::string path = (folder / (base + ".mp4")).string();
    if (existsAndIsNoFolder(path)) return PlaybackURL(path);
  }
  if (std::string clip = sourceClip(media); !clip.empty()) return PlaybackURL(clip);
  return std::nullopt;
}

// The other proof of an edit: the edit's sub proof, else the job's first
// sub proof, else the record's sub camera.
std::string subProofOf(const models::TranscodeJob& job) {
  if (job.editParams && !job.editParams->subProofId.empty()) return job.editParams->subProofId;
  if (!job.subProofIds.empty()) return job.subProofIds.front();
  if (job.metadata && job.metadata->subCam) return job.metadata->subCam->id;
  return "";
}

std::optional<models::CloudMediaMetadata> recordOf(const std::string& proofId) {
  // The local job's record is preferred; the uploader is asked only when no job or no record
  // exists here.
  if (auto job = CopyTranscodeJob(proofId); job && job->metadata) return job->metadata;
  auto fetched = uploader::GetMediaMetadata(proofId);
  if (!fetched) return std::nullopt;
  return std::move(*fetched);
}

}  // namespace

std::string DateFolder(const models::CloudMediaMetadata& media) { return dateFolder(media).string(); }

std::string GetExpectedSuffix(std::string_view layout, bool hasSubProof, int widthPct) {
  // A width of 0 or a missing sub proof gives "_stamped.mp4" whatever the layout; an unknown
  // layout does too.
  if (hasSubProof && widthPct != 0) {
    const std::string lower = base::ToLower(layout);
    if (lower == "pip") return "_piped.mp4";
    if (lower == "hstack") return "_hstacked.mp4";
    if (lower == "vstack") return "_vstacked.mp4";
  }
  return kStampedSuffix;
}

std::string GetEditFilePath(const std::string& proofId, const models::CloudMediaMetadata& media,
                            std::string_view layout, const std::string& subProofId, int widthPct) {
  const std::vector<std::string> bases = nameBases(proofId, media);
  // Only the first base names the edit, so the cloud file's base wins over the proof id when both
  // are usable.
  if (bases.empty()) return "";
  return (dateFolder(media) / (bases.front() + GetExpectedSuffix(layout, !subProofId.empty(), widthPct))).string();
}

std::string FindBestLocalFile(const std::string& proofId, const models::CloudMediaMetadata& media, bool skipEdited) {
  const fs::path folder = dateFolder(media);
  const std::vector<std::string> bases = nameBases(proofId, media);
  auto firstOf = [&](std::string_view suffix) -> std::string {
    for (const auto& base : bases) {
      std::string path = (folder / (base + std::string(suffix))).string();
      if (isNonEmptyFile(path)) return path;
    }
    return "";
  };
  // The suffix loop is the outer one, so "_hstacked.mp4" under the second base beats
  // "_stamped.mp4" under the first.
  if (!skipEdited) {
    for (const char* suffix : kEditSuffixes) {
      for (const auto& base : bases) {
        std::string path = (folder / (base + suffix)).string();
        if (isNonEmptyFile(path)) return path;
      }
    }
  }
  if (std::string transcoded = firstOf(kTranscodeSuffix); !transcoded.empty()) return transcoded;
  // Unlike linkOf, the plain <base>.mp4 is never tried here; a non-H.264 proof without a copy has
  // no local form.
  if (!isH264(media)) return "";
  std::string clip = sourceClip(media);
  // An empty clip path fails stat, so it also yields "".
  return isNonEmptyFile(clip) ? clip : "";
}

std::string GetLocalPlaybackURL(const std::string& proofId, const models::CloudMediaMetadata& media) {
  const std::string best = FindBestLocalFile(proofId, media, false);
  return best.empty() ? "" : PlaybackURL(best);
}

std::string PlaybackURL(const std::string& path) {
  return "http://127.0.0.1:1984/api/video/playback?path=" + net::QueryEscape(path);
}

void refreshPlayableURL(const std::string& proofId) {
  const auto job = CopyTranscodeJob(proofId);
  if (!job || !job->metadata) return;
  const models::CloudMediaMetadata& media = *job->metadata;

  // The job's own forms take the slots of its camera role, the other
  // proof's forms the other two.
  const auto [ownOriginal, ownStamped, otherOriginal, otherStamped] =
      job->isMainCam ? std::array{"original_1", "stamped_1", "original_2", "stamped_2"}
                     : std::array{"original_2", "stamped_2", "original_1", "stamped_1"};
  // Forms that are absent are stored as empty optionals, so their keys are still present.
  std::map<std::string, std::optional<std::string>> links;
  links[ownOriginal] = linkOf(proofId, media, kTranscodeSuffix);
  links[ownStamped] = linkOf(proofId, media, kStampedSuffix);
  // The stacked and pip forms are named after this proof's own bases; only the two role slots of
  // the other proof use its record.
  if (const std::string sub = subProofOf(*job); !sub.empty()) {
    links["hstacked"] = linkOf(proofId, media, "_hstacked.mp4");
    links["vstacked"] = linkOf(proofId, media, "_vstacked.mp4");
    links["piped"] = linkOf(proofId, media, "_piped.mp4");
    // When the other proof has no record, its two slots are left out of the map.
    if (const auto subMedia = recordOf(sub)) {
      links[otherOriginal] = linkOf(sub, *subMedia, kTranscodeSuffix);
      links[otherStamped] = linkOf(sub, *subMedia, kStampedSuffix);
    }
  }
  const std::string local = GetLocalPlaybackURL(proofId, media);

  // The file checks and the record fetch are done before this change, which only assigns; the link
  // map is replaced whole, so keys not computed this time disappear.
  ChangeTranscodeJob(proofId, [&](models::TranscodeJob& record) {
    record.availableLinks = std::move(links);
    if (!local.empty()) {
      record.PlayableURLLocal = local;
      record.playableUrl = local;
    } else if (!record.PlayableURLCloud.empty()) {
      record.playableUrl = record.PlayableURLCloud;
    }
  });
}

}  // namespace jobs
