/*
 * Gathers what the video code needs about a proof beyond its cloud record: an order code taken
 * from the local event job, a judgement of the codec, the path of the H.264 copy, a fresh
 * transcode job and the public page address. The helpers share no state. transcodeOutputPath
 * builds on fileBaseName, and newTranscodeJob copies the record's flags into the job.
 */
#include "video/proofs.h"

#include <filesystem>

#include "app/app.h"
#include "base/env.h"
#include "base/strings.h"
#include "jobs/event_jobs.h"
#include "jobs/local_outputs.h"
#include "platform/paths.h"
#include "uploader/uploader.h"

namespace video {

namespace {

constexpr const char* kDefaultProofPageBaseURL = "https://app.kivandor.com";

}  // namespace

base::Result<models::CloudMediaMetadata> proofMetadata(const std::string& proofId) {
  auto media = uploader::GetMediaMetadata(proofId);
  // A cloud error is passed on unchanged.
  if (!media) return media;
  if (media->code.empty()) {
    // The event job fills the code only while the record's code is empty; when there is no job,
    // the code stays empty.
    if (auto event = jobs::CopyJob(proofId)) media->code = event->code;
  }
  return media;
}

std::string fileBaseName(const std::string& path) {
  // "C:\clips\a.mp4" and "/clips/a.mp4" both give "a.mp4"; a path with no separators comes back
  // whole.
  const std::string slashed = base::ReplaceAll(path, "\\", "/");
  const size_t slash = slashed.rfind('/');
  return slash == std::string::npos ? slashed : slashed.substr(slash + 1);
}

bool isTrueFlag(const api::Json& flag) {
  if (flag.is_boolean()) return flag.get<bool>();
  return flag.is_string() && app::IsTrue(flag.get<std::string>());
}

bool isH264Recording(const models::CloudMediaMetadata& media) {
  // For example, "hevc" gives false, an empty codec with a file path gives true, and both empty
  // give false.
  return media.videoCodec == "h264" || (media.videoCodec.empty() && !media.filePath.empty());
}

std::string transcodeOutputPath(const std::string& proofId, const models::CloudMediaMetadata& media) {
  // The same first name base as the search for local forms uses, so that
  // the copy is found again.
  const std::string name = fileBaseName(media.filePath);
  const size_t dot = name.rfind('.');
  // The name is split at its last dot, so "a.b.mp4" gives "a.b".
  std::string base = dot == std::string::npos ? "" : name.substr(0, dot);
  if (!platform::IsPlainFileName(base)) base = proofId;
  return (std::filesystem::path(jobs::DateFolder(media)) / (base + "_transcode.mp4")).string();
}

std::shared_ptr<models::TranscodeJob> newTranscodeJob(const std::string& proofId,
                                                      const models::CloudMediaMetadata& media,
                                                      const std::string& targetStage) {
  auto job = std::make_shared<models::TranscodeJob>();
  job->proofId = proofId;
  job->metadata = media;
  job->isCloud = media.isCloud;
  job->isTransferLocalToCloud = media.isTransferLocalToCloud;
  job->isMainCam = isTrueFlag(media.isMainCam);
  job->subProofIds = media.subProofIds;
  job->transcodeStartTime = base::Now();
  job->transcodeStatus = std::string(models::kTranscodeDownloading);
  job->targetStage = targetStage;
  return job;
}

std::string proofPageURL(const std::string& proofId) {
  std::string address(base::TrimSpace(base::Getenv("KIVANDOR_PROOF_PAGE_BASE_URL")));
  if (address.empty()) address = kDefaultProofPageBaseURL;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address + "/proof/" + proofId;
}

}  // namespace video
