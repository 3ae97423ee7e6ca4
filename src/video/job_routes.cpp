// The routes that follow and drive the jobs of recorded proof videos: an
// event job, the transcode jobs, a transcode or an edit ordered, a job
// cancelled or removed, download links, and a local proof moved to the
// cloud.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "app/task.h"
#include "i18n/i18n.h"
#include "jobs/event_jobs.h"
#include "jobs/local_outputs.h"
#include "jobs/transcode_jobs.h"
#include "jobs/upload_status_bridge.h"
#include "models/transcode_job.h"
#include "platform/paths.h"
#include "media/storage.h"
#include "uploader/uploader.h"
#include "video/module_log.h"
#include "video/proofs.h"
#include "video/routes.h"
#include "video/timings.h"
#include "video/transcoder.h"

namespace video {

namespace fs = std::filesystem;

namespace {

// A width percent that is absent, null or negative becomes 30; a larger one is cut to 100.
constexpr int kDefaultWidthPct = 30;
constexpr int kMaxWidthPct = 100;
// A hash this station confirmed within the last two hours is trusted without reading the clip
// again.
constexpr auto kHashFreshness = std::chrono::hours(2);

// ---- Records ----

struct ProofRequest {
  std::string proofId;
  static constexpr auto jsonFields() { return std::tuple{api::field("proofId", &ProofRequest::proofId)}; }
};

struct TranscodeRequest {
  std::string proofId;
  std::string targetStage;  // "local" or "cloud"
  static constexpr auto jsonFields() {
    return std::tuple{api::field("proofId", &TranscodeRequest::proofId),
                      api::field("targetStage", &TranscodeRequest::targetStage)};
  }
};

struct URLsRequest {
  std::vector<std::string> ids;
  static constexpr auto jsonFields() { return std::tuple{api::field("ids", &URLsRequest::ids)}; }
};

struct EditRequest {
  std::string proofId;
  std::string layout;
  std::string subProofId;
  std::string overlayPosition;
  std::optional<int64_t> widthPct;  // absent, null or negative: 30
  std::vector<std::string> texts;
  bool overwrite = false;
  bool swapVideo = false;
  static constexpr auto jsonFields() {
    using R = EditRequest;
    using api::field;
    return std::tuple{field("proofId", &R::proofId),       field("layout", &R::layout),
                      field("subProofId", &R::subProofId), field("overlayPosition", &R::overlayPosition),
                      field("widthPct", &R::widthPct),     field("texts", &R::texts),
                      field("overwrite", &R::overwrite),   field("swapVideo", &R::swapVideo)};
  }
};

// The reply of a queued, cancelled or removed job.
struct JobReply {
  std::string status;
  std::string message;
  std::string proofId;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("status", &JobReply::status), api::field("message", &JobReply::message),
                      api::field("proofId", &JobReply::proofId)};
  }
};

// playableUrl is the cloud link and id is the H.264 copy's id, as videoTranscodeHandler fills
// them.
struct AvailableReply {
  std::string status;
  std::string message;
  std::string proofId;
  std::string playableUrl;
  std::string id;
  static constexpr auto jsonFields() {
    using R = AvailableReply;
    return std::tuple{api::field("status", &R::status), api::field("message", &R::message),
                      api::field("proofId", &R::proofId), api::field("playableUrl", &R::playableUrl),
                      api::field("id", &R::id)};
  }
};

// url is the playback link of the edit file already on disk.
struct EditExistsReply {
  std::string status;
  std::string message;
  std::string proofId;
  std::string url;
  static constexpr auto jsonFields() {
    using R = EditExistsReply;
    return std::tuple{api::field("status", &R::status), api::field("message", &R::message),
                      api::field("proofId", &R::proofId), api::field("url", &R::url)};
  }
};

struct UploadingReply {
  std::string status;
  std::string proofId;
  std::string file;
  static constexpr auto jsonFields() {
    return std::tuple{api::field("status", &UploadingReply::status), api::field("proofId", &UploadingReply::proofId),
                      api::field("file", &UploadingReply::file)};
  }
};

// ---- Shared steps ----

// Reads the body and checks its proof id: present, and a plain name (it
// names files). False after answering.
template <class T>
bool bindProofRequest(net::ResponseWriter& w, net::Request& r, T& request) {
  // A body that does not bind is answered with the binder's error text.
  if (auto bound = api::BindJSON(r, request); !bound) {
    api::Error(w, 400, bound.error());
    return false;
  }
  if (request.proofId.empty()) {
    api::Error(w, 400, "missing proofId");
    return false;
  }
  if (!platform::IsPlainFileName(request.proofId)) {
    api::Error(w, 400, "invalid proofId");
    return false;
  }
  return true;
}

void answerMetadataFailure(net::ResponseWriter& w, const base::Error& error) {
  api::ErrorWithData(w, 404, "CLOUD_FETCH_FAILED", nullptr,
                     i18n::T("", "CLOUD_METADATA_FETCH_FAILED", {{"error", error.message()}}).Message);
}

// The proof ids of the other cameras of the order: the record's list, or
// its sub camera.
std::vector<std::string> subProofsOf(const models::CloudMediaMetadata& media) {
  // The record's list wins over its sub camera. A sub camera with an empty id gives no ids.
  if (!media.subProofIds.empty()) return media.subProofIds;
  if (media.subCam && !media.subCam->id.empty()) return {media.subCam->id};
  return {};
}

// ---- Transcode request ----

struct TranscodePlan {
  bool upgrade = false;  // a "local" job asked for the cloud
  std::string h264Id;    // the proof's H.264 copy in the cloud, if any
  bool available = false;
  std::string cloudLink;
};

TranscodePlan planTranscode(const std::string& proofId, const std::string& targetStage,
                            const models::CloudMediaMetadata& media) {
  TranscodePlan plan;
  const auto existing = jobs::CopyTranscodeJob(proofId);
  // An upgrade needs an existing job aimed at local that is now asked for the cloud. A new job, or
  // a request for the same stage, is no upgrade.
  plan.upgrade = existing && targetStage == "cloud" && existing->targetStage == "local";
  // The H.264 id is the cloud's transcoded copy, else the recording itself when it is already
  // H.264, else empty.
  plan.h264Id = !media.transcodeH264Id.empty() ? media.transcodeH264Id : (isH264Recording(media) ? media.id : "");
  if (targetStage == "cloud") {
    plan.available = !plan.h264Id.empty();
    if (plan.available) {
      // A failed link lookup leaves the link empty, but the proof still counts as available.
      if (auto info = uploader::GetVideoURLInfo(plan.h264Id)) plan.cloudLink = (*info)["url"];
    }
  } else if (targetStage == "local") {
    // Local counts as available when a local playback link exists. Any other stage stays
    // unavailable, and the handler queues a job for it.
    plan.available = !jobs::GetLocalPlaybackURL(proofId, media).empty();
  }
  return plan;
}

// An existing job takes the request: a pending edit is dropped, and a job
// that ended (or moves up to the cloud) starts over. A job on its way, or
// one cancelled, keeps its status.
void takeRequest(models::TranscodeJob& job, const std::string& targetStage, const models::CloudMediaMetadata& media,
                 bool upgrade) {
  // The metadata and target stage are replaced and any edit is dropped, whatever the status.
  job.metadata = media;
  job.editParams.reset();
  job.targetStage = targetStage;
  const std::string& status = job.transcodeStatus;
  // Example: an "error" job goes back to downloading at 0 percent with a new start time, while a
  // job that is still downloading is left running.
  if (!upgrade && status != models::kTranscodeError && status != models::kTranscodeSuccess &&
      status != models::kTranscodeUploaded) {
    return;
  }
  job.transcodeStatus = std::string(models::kTranscodeDownloading);
  job.transcodeProgress = 0;
  job.remainingSeconds = 0;
  job.transcodeError.clear();
  job.transcodeStartTime = base::Now();
  job.updatedAt = job.transcodeStartTime;
}

// The job is (re)set for the work and queued with its sub proofs.
void queueTranscode(const std::string& proofId, const std::string& targetStage, const models::CloudMediaMetadata& media,
                    bool upgrade) {
  // A new job enters as newTranscodeJob made it; only an existing job takes the request.
  jobs::ChangeOrEnterTranscodeJob(newTranscodeJob(proofId, media, targetStage),
                                  [&](models::TranscodeJob& job, bool entered) {
                                    if (!entered) takeRequest(job, targetStage, media, upgrade);
                                  });
  jobs::persistTranscodeJobs();
  // The job is saved before it is queued, and each non-empty sub proof id is queued after it.
  EnqueueTranscode(proofId);
  for (const std::string& sub : subProofsOf(media)) {
    if (!sub.empty()) EnqueueTranscode(sub);
  }
}

// Nothing to do: the job records that the proof is at its target.
std::string recordAvailable(const std::string& proofId, const std::string& targetStage,
                            const models::CloudMediaMetadata& media, const TranscodePlan& plan) {
  const auto existing = jobs::CopyTranscodeJob(proofId);
  if (!existing) {
    // A new job is entered as already finished: 100 percent, with its end time equal to its start
    // time. Both local link fields are set from the same lookup.
    auto job = newTranscodeJob(proofId, media, targetStage);
    job->transcodeEndTime = job->transcodeStartTime;
    job->transcodeStatus = std::string(models::kTranscodeSuccess);
    job->transcodeProgress = 100;
    job->transcodeH264Id = plan.h264Id;
    job->PlayableURLCloud = plan.cloudLink;
    job->LocalPlayableURL = job->PlayableURLLocal = jobs::GetLocalPlaybackURL(proofId, media);
    jobs::AddTranscodeJob(job);
    return plan.cloudLink;
  }
  std::string cloudLink;
  jobs::ChangeTranscodeJob(proofId, [&](models::TranscodeJob& job) {
    job.metadata = media;
    job.transcodeStatus = std::string(models::kTranscodeSuccess);
    job.transcodeProgress = 100;
    job.targetStage = targetStage;
    job.updatedAt = base::Now();
    // An empty link from the plan keeps the job's earlier cloud link, and that kept link is what
    // the reply carries. An H.264 id already on the job is kept.
    if (!plan.cloudLink.empty()) job.PlayableURLCloud = plan.cloudLink;
    if (job.transcodeH264Id.empty()) job.transcodeH264Id = plan.h264Id;
    cloudLink = job.PlayableURLCloud;
  });
  jobs::broadcastTranscodeJobUpdate(jobs::GetTranscodeJob(proofId));
  jobs::persistTranscodeJobs();
  return cloudLink;
}

// ---- Edit request ----

// The cloud record, waited for at most the timings' limit; the fetch runs
// on in its task when the wait gives up and its result is dropped.
std::optional<base::Result<models::CloudMediaMetadata>> metadataWithin(const std::string& proofId,
                                                                       std::chrono::milliseconds limit) {
  // The promise is shared with the task, so the fetch can still set its value after the handler
  // has given up and returned.
  auto result = std::make_shared<std::promise<base::Result<models::CloudMediaMetadata>>>();
  auto fetched = result->get_future();
  app::Go([result, proofId] { result->set_value(proofMetadata(proofId)); });
  // None means the wait ran out; the caller answers 504.
  if (fetched.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fetched.get();
}

std::string subProofFor(const EditRequest& request, const models::CloudMediaMetadata& media) {
  // A sub proof given in the request wins. Otherwise it is the record's first other camera, or
  // none.
  if (!request.subProofId.empty()) return request.subProofId;
  const std::vector<std::string> subs = subProofsOf(media);
  return subs.empty() ? "" : subs.front();
}

// ---- Transfer to the cloud ----

// The proof's clip in the storage folder: the cloud file name there, else
// the storage search (hash checked). Never a file outside the folder.
std::string localClipOf(const models::CloudMediaMetadata& media) {
  const std::string storage = media::GetStoragePath();
  // Without a storage folder there is no clip.
  if (storage.empty()) return "";
  const std::string name = fileBaseName(media.filePath);
  if (platform::IsPlainFileName(name)) {
    const std::string direct = (fs::path(storage) / name).string();
    std::error_code ec;
    // A name that exists but is not a regular file gives no clip, and the storage search is not
    // tried in that case.
    if (fs::exists(direct, ec)) return fs::is_regular_file(direct, ec) ? direct : "";
  }
  const std::string found = media::FindLocalFileSmart(true, media);
  // A search result outside the storage folder is refused.
  return !found.empty() && platform::IsPathInside(found, storage) ? found : "";
}

// The hash this station or the cloud keeps of the clip, and when this
// station last confirmed it (zero: never).
struct KnownHash {
  std::string hash;
  base::Time checkedAt;
};

std::optional<KnownHash> knownHashOf(const std::string& proofId, const models::CloudMediaMetadata& media) {
  // This station's hash comes first, with its confirmation time. The cloud's hash has a zero time,
  // so it is always checked against the file.
  if (auto event = jobs::CopyJob(proofId); event && !event->xxHash.empty()) {
    return KnownHash{event->xxHash, event->xxHashAt};
  }
  if (!media.xxhash.empty()) return KnownHash{media.xxhash, base::Time{}};
  return std::nullopt;
}

// False when the clip changed since its hash was taken. A hash confirmed in
// the last two hours is trusted; a clip that cannot be read is not judged.
bool clipUnchanged(const std::string& proofId, const std::string& file, const std::optional<KnownHash>& known) {
  // With no known hash, the check passes. Example: a hash confirmed 90 minutes ago is trusted,
  // while one confirmed three hours ago, or never, makes the clip be read again.
  if (!known || (!base::IsZero(known->checkedAt) && base::Now() - known->checkedAt <= kHashFreshness)) return true;
  log().Info().Str("proofId", proofId).Msg("[api] Recalculating XXHash for integrity check...");
  auto hash = uploader::CalculateFileXXHash(file);
  if (!hash) {
    log().Warn().Err(hash.error()).Str("proofId", proofId).Msg(
        "[api] Không thể tính toán lại XXHash để validate, bỏ qua kiểm tra");
    return true;
  }
  // A different hash refuses the transfer with 403.
  if (*hash != known->hash) return false;
  log().Info().Str("proofId", proofId).Msg("[api] XXHash validation success");
  // The event job's confirmation time is renewed. It is read back only when that job also holds a
  // hash.
  jobs::ChangeJob(proofId, [](models::ActiveEvent& job) { job.xxHashAt = base::Now(); });
  return true;
}

}  // namespace

void videoJobHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string proofId = r.query("proofId");
  // The proof id comes from the query string here, not from a body.
  if (proofId.empty()) return api::Error(w, 400, "missing proofId param");
  const auto job = jobs::CopyJob(proofId);
  // A proof with no event job is answered with 404.
  if (!job) return api::Error(w, 404, "job not found");
  api::Success(w, *job);
}

void listTranscodeJobsHandler(net::ResponseWriter& w, net::Request&) {
  jobs::GetAllTranscodeJobs();  // refreshes every job's links
  api::Success(w, jobs::CopyAllTranscodeJobs());
}

void getTranscodeJobStatusHandler(net::ResponseWriter& w, net::Request& r) {
  const std::string proofId = r.query("proofId");
  if (proofId.empty()) return api::ErrorWithData(w, 400, "MISSING_PROOF_ID", nullptr, "missing proofId parameter");
  jobs::GetTranscodeJob(proofId);  // refreshes its links
  const auto job = jobs::CopyTranscodeJob(proofId);
  if (!job) {
    return api::ErrorWithData(w, 404, "JOB_NOT_FOUND", nullptr, "no transcode job found for proofId: " + proofId);
  }
  api::Success(w, *job);
}

void getVideoURLsHandler(net::ResponseWriter& w, net::Request& r) {
  URLsRequest request;
  if (auto bound = api::BindJSON(r, request); !bound) return api::Error(w, 400, bound.error());
  std::map<std::string, std::string> links;
  for (const std::string& id : request.ids) {
    if (id.empty()) continue;
    // Empty ids are skipped, and ids whose lookup fails are left out of the map, so the reply may
    // hold fewer links than ids asked for. A repeated id gives one entry.
    if (auto info = uploader::GetVideoURLInfo(id)) links[id] = (*info)["url"];
  }
  api::Success(w, links);
}

void videoTranscodeHandler(net::ResponseWriter& w, net::Request& r) {
  TranscodeRequest request;
  if (!bindProofRequest(w, r, request)) return;
  // targetStage is required but not checked further: a value other than local or cloud is never
  // available and gets queued.
  if (request.targetStage.empty()) {
    return api::ErrorWithData(w, 400, "MISSING_TARGET_STAGE", nullptr,
                              "missing targetStage parameter (local or cloud)");
  }
  const auto media = proofMetadata(request.proofId);
  if (!media) {
    log().Error().Err(media.error()).Str("proofId", request.proofId).Msg(
        "[api] failed to get media metadata for transcode");
    return answerMetadataFailure(w, media.error());
  }
  const TranscodePlan plan = planTranscode(request.proofId, request.targetStage, *media);
  // An upgrade is queued even when the cloud already has the copy.
  if (!plan.available || plan.upgrade) {
    // A local job without the cloud's video id is refused before anything is queued.
    if (media->id.empty() && request.targetStage == "local") {
      return api::ErrorWithData(w, 500, "CLOUD_ID_NOT_FOUND", nullptr, "could not find cloud video id in metadata");
    }
    queueTranscode(request.proofId, request.targetStage, *media, plan.upgrade);
    return api::Success(w, JobReply{"queued", "Video transcode job has been queued", request.proofId});
  }
  const std::string cloudLink = recordAvailable(request.proofId, request.targetStage, *media, plan);
  api::Success(
      w, AvailableReply{"success", "Video already available at target stage", request.proofId, cloudLink, plan.h264Id});
}

void videoEditHandler(net::ResponseWriter& w, net::Request& r) {
  EditRequest request;
  if (!bindProofRequest(w, r, request)) return;
  // The second proof's id names files as well; it may be left out.
  if (!request.subProofId.empty() && !platform::IsPlainFileName(request.subProofId)) {
    return api::Error(w, 400, "invalid proofId");
  }
  // Example: 150 becomes 100, -5 or null becomes 30, and 0 stays 0, which skips queuing the sub
  // video below.
  const int widthPct = !request.widthPct || *request.widthPct < 0
                           ? kDefaultWidthPct
                           : static_cast<int>(std::min<int64_t>(*request.widthPct, kMaxWidthPct));
  // An empty layout means picture in picture; any other text is passed on as given.
  const std::string layout = request.layout.empty() ? "pip" : request.layout;

  // The fetch is bounded by the timings' edit wait, and running out answers 504.
  const auto media = metadataWithin(request.proofId, CurrentVideoTimings().editMetadataWait);
  if (!media) return api::ErrorWithData(w, 504, "TIMEOUT", nullptr, "fetching cloud metadata timed out");
  if (!*media) {
    log().Error().Err(media->error()).Str("proofId", request.proofId).Msg(
        "[api] failed to get media metadata for edit");
    return answerMetadataFailure(w, media->error());
  }
  const models::CloudMediaMetadata& record = **media;
  const std::string subProofId = subProofFor(request, record);

  if (!request.overwrite) {
    // Without overwrite, an edit file that already exists for the same proof, layout, sub proof
    // and width is returned as "exists" with its link, and no new job is made.
    const std::string existing = jobs::GetEditFilePath(request.proofId, record, layout, subProofId, widthPct);
    std::error_code ec;
    if (!existing.empty() && fs::exists(existing, ec)) {
      return api::Success(
          w, EditExistsReply{"exists",
                             fmt::format("Edited video with layout '{}' already exists. Use 'overwrite': true to "
                                         "re-process.",
                                         layout),
                             request.proofId, jobs::PlaybackURL(existing)});
    }
  }
  // The transcoder brings the sub video to the disk first.
  if (!subProofId.empty() && widthPct != 0) EnqueueTranscode(subProofId);

  // This job enters only when the proof has none. The callback below runs for the new job and the
  // existing job alike.
  auto fresh = std::make_shared<models::TranscodeJob>();
  fresh->proofId = request.proofId;
  // A job that has not ended is kept by the clean-up from its start.
  fresh->transcodeStartTime = base::Now();
  fresh->targetStage = "local";
  jobs::ChangeOrEnterTranscodeJob(fresh, [&](models::TranscodeJob& job, bool) {
    job.metadata = record;
    job.editParams = models::VideoEditParams{true,     layout,        subProofId,        request.overlayPosition,
                                             widthPct, request.texts, request.overwrite, request.swapVideo};
    // Unlike a transcode request, an edit resets the status whatever it was, including a job that
    // is under way.
    job.transcodeStatus = std::string(models::kTranscodeDownloading);
    job.transcodeProgress = 0;
    job.transcodeError.clear();
    job.updatedAt = base::Now();
  });
  // The job is saved before the proof is queued, as with a transcode.
  jobs::persistTranscodeJobs();
  EnqueueTranscode(request.proofId);
  api::Success(w, JobReply{"queued", "Video edit job has been queued", request.proofId});
}

void videoCancelHandler(net::ResponseWriter& w, net::Request& r) {
  ProofRequest request;
  if (!bindProofRequest(w, r, request)) return;
  CancelTranscodeJob(request.proofId);
  // The reply is the same whether or not there was a job to cancel.
  api::Success(w, JobReply{"success", "Job cancellation request sent", request.proofId});
}

void videoRemoveHandler(net::ResponseWriter& w, net::Request& r) {
  ProofRequest request;
  if (!bindProofRequest(w, r, request)) return;
  jobs::RemoveTranscodeJob(request.proofId);
  // Removal is answered with success in every case.
  api::Success(w, JobReply{"success", "Job removed successfully", request.proofId});
}

void transferToCloudHandler(net::ResponseWriter& w, net::Request& r) {
  ProofRequest request;
  if (!bindProofRequest(w, r, request)) return;
  const std::string& proofId = request.proofId;
  const auto media = proofMetadata(proofId);
  if (!media) return api::Error(w, 404, "không tìm thấy bản ghi trên cloud: " + media.error().message());
  // A proof already in the cloud is answered with success, and nothing is uploaded.
  if (media->isCloud) return api::Success(w, JobReply{"success", "video đã tồn tại trên R2", proofId});

  // The clip must lie in the storage folder. If none is found, the answer is 404 with the cloud
  // file's base name.
  const std::string file = localClipOf(*media);
  if (file.empty()) {
    return api::Error(w, 404, "không tìm thấy file local để upload: " + fileBaseName(media->filePath));
  }
  if (!clipUnchanged(proofId, file, knownHashOf(proofId, *media))) {
    return api::Error(w, 403,
                      "kiểm tra tính toàn vẹn thất bại (xxHash mismatch). File có thể đã bị thay đổi hoặc hư hỏng.");
  }
  // The event job is marked uploading at 0 before the upload is queued, and its file path is set
  // to the clip that will be sent.
  jobs::UpdateJobStatus(proofId, std::string(models::kJobUploading), 0, "");
  jobs::ChangeJob(proofId, [&](models::ActiveEvent& job) {
    job.isTransferLocalToCloud = true;
    job.filePath = file;
  });
  (void)jobs::persistJobs();
  // The uploader's queue waits while 100 uploads wait, which holds this request. An upload of this
  // file that is already queued, running or succeeded is not queued again.
  uploader::EnqueueProofUpload(proofId, file);
  // The bridge runs in its own task, so the reply goes out without waiting for the upload.
  app::Go([proofId, file] { jobs::bridgeUploadStatus(proofId, file); });
  api::Success(w, UploadingReply{"uploading", proofId, file});
}

}  // namespace video
