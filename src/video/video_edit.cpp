#include "video/video_edit.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "app/app.h"
#include "app/log.h"
#include "base/partial_file.h"
#include "capture/gpu_manager.h"
#include "jobs/local_outputs.h"
#include "jobs/transcode_jobs.h"
#include "models/transcode_job.h"
#include "tools/video_info.h"
#include "video/edit_command.h"
#include "video/ffmpeg_run.h"
#include "video/module_log.h"
#include "video/proofs.h"
#include "video/transcoder.h"

namespace video {

namespace fs = std::filesystem;

namespace {

// The input as the command needs it: its picture and length read from the
// file, its record time and order code from its proof's record.
EditInput inputOf(const std::string& path, const models::CloudMediaMetadata& media) {
  const tools::VideoInfo info = tools::GetVideoInfo(path);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return EditInput{path, info.width, info.duration, ec ? -1 : static_cast<int64_t>(size), media.recordAt, media.code};
}

// The second proof's video when it takes part: a sub proof, a width, a
// record the cloud gives and a local file.
std::optional<EditInput> secondInput(const models::VideoEditParams& edit) {
  if (edit.subProofId.empty() || edit.widthPct == 0) return std::nullopt;
  const auto subMedia = proofMetadata(edit.subProofId);
  if (!subMedia) return std::nullopt;
  const std::string file = jobs::FindBestLocalFile(edit.subProofId, *subMedia, true);
  if (file.empty()) return std::nullopt;
  return inputOf(file, *subMedia);
}

}  // namespace

void runVideoEdit(std::stop_token stop, const std::string& proofId) {
  const auto job = jobs::CopyTranscodeJob(proofId);
  if (!job || !job->metadata) return;
  const models::CloudMediaMetadata& media = *job->metadata;
  const models::VideoEditParams edit = job->editParams.value_or(models::VideoEditParams{});
  const bool isMainCam = isTrueFlag(media.isMainCam);
  jobs::ChangeTranscodeJob(proofId, [&](models::TranscodeJob& record) { record.isMainCam = isMainCam; });

  const std::string mainFile = jobs::FindBestLocalFile(proofId, media, true);
  if (mainFile.empty()) return reportError(stop, proofId, "main video file not found locally");
  EditCommand command;
  command.first = inputOf(mainFile, media);
  command.second = secondInput(edit);
  // The main camera's video is the background (or the left or upper
  // picture), unless the request swaps them.
  if (command.second && !isMainCam) std::swap(command.first, *command.second);
  if (command.second && edit.swapVideo) std::swap(command.first, *command.second);

  const std::string output = jobs::GetEditFilePath(proofId, media, edit.layout, edit.subProofId, edit.widthPct);
  if (output.empty()) return reportError(stop, proofId, "could not determine output path");
  command.layout = edit.layout;
  command.overlayPosition = edit.overlayPosition;
  command.widthPct = edit.widthPct;
  command.texts = edit.texts;
  command.proofLink = proofPageURL(proofId);
  command.encoder = getEncoderForJob(proofId);
  if (runsWithoutEnd(command)) return reportError(stop, proofId, "edit failed: the videos' length is unknown");
  std::error_code ec;
  fs::create_directories(fs::path(output).parent_path(), ec);
  // Written under its partial name: an edit that fails, is cancelled or
  // killed leaves no file that the next pass would take for the edit.
  auto aside = base::PartialFile::Beside(output);
  if (!aside) return reportError(stop, proofId, "edit failed: " + aside.error().message());
  command.output = aside->path();

  const std::string ffmpeg = app::GetFFmpegPath();
  const std::vector<std::string> args = editArgs(command);
  reportStatus(stop, proofId, std::string(models::kTranscodeTranscoding), 0);
  log().Debug().Str("proofId", proofId).Str("ffmpeg", ffmpeg).Str("cmd", commandText(ffmpeg, args)).Msg(
      "[transcoder] executing edit command");
  auto ran = runFFmpegCmd(
      stop, ffmpeg, args,
      [&](int percent, int remaining) {
        reportStatus(stop, proofId, std::string(models::kTranscodeTranscoding), percent, remaining);
      },
      outputDuration(command));
  if (ran) {
    if (auto named = aside->Commit(); !named) {
      return reportError(stop, proofId, "edit failed: " + named.error().message());
    }
    jobs::ChangeTranscodeJob(proofId, [&](models::TranscodeJob& record) { record.transcodeFilePath = output; });
    return reportStatus(stop, proofId, std::string(models::kTranscodeSuccess), 100);
  }
  if (stop.stop_requested()) return;
  if (command.encoder == capture::kSoftwareEncoder) {
    return reportError(stop, proofId, "edit failed: " + ran.error().message());
  }
  retryWithSoftwareEncoder(proofId, command.encoder,
                           "[transcoder] FFmpeg edit failed, marking job to use software encoder and retrying");
}

}  // namespace video
