/*
 * Runs an ffmpeg job that puts a second video into a corner of a main one, or renders a single
 * source, adds text overlays, and streams progress lines to the caller. combineVideoHandler reads
 * the query and, through the shared ProgressHub, either starts the job or relays the running job's
 * progress to a later caller, who is counted in joinedCallers. runCombineJob resolves the sources,
 * picks the output path, builds the filter graph and the argument list, writes under a partial
 * name and commits it on success. The job's stop_source is published in runningStop for
 * stopCombine, and a watcher thread ends the job once its owner and all joined callers have gone.
 */
#include "playback/combine.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/task.h"
#include "base/partial_file.h"
#include "base/password_mask.h"
#include "base/strings.h"
#include "base/time.h"
#include "media/output_format.h"
#include "net/url.h"
#include "platform/paths.h"
#include "playback/local_files.h"
#include "playback/overlay_layout.h"
#include "playback/text_overlays.h"
#include "tools/ffmpeg_progress.h"
#include "tools/progress_stream.h"
#include "tools/tool_paths.h"
#include "tools/video_info.h"

namespace playback {

// One hub for the handler, the job's reporter and CombineRunning.
tools::ProgressHub& combineHub() {
  static tools::ProgressHub hub;
  return hub;
}

namespace {

namespace fs = std::filesystem;

// Dot included: a remote extension longer than this is replaced by .mp4.
constexpr size_t kMaxRemoteExtension = 5;
constexpr auto kCallersCheckInterval = std::chrono::milliseconds(500);

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

// Callers joined to the running job, and the running job's stop.
std::atomic<int> joinedCallers = 0;
std::mutex runningMu;
// Points at a stop_source on runCombineJob's stack; set and cleared under runningMu around the
// run, so stopCombine never reaches it after the job returns.
std::stop_source* runningStop = nullptr;

struct CombineRequest {
  std::string main;
  std::string sub;
  std::string position;
  std::string width;
  std::vector<std::string> texts;
  std::string crf;
  std::string preset;
};

std::string displayName(const std::string& source) {
  if (source.empty()) return "";
  // Trailing slashes removed first, so a remote source ending in /b.mp4/ shows as b.mp4.
  if (isRemoteSource(source)) {
    std::string_view path = source;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path.substr(path.rfind('/') + 1));
  }
  return fs::path(source).filename().string();
}

// The text after the last "." of the last element, or "" (a slash or a
// backslash ends the search).
std::string extensionOf(std::string_view path) {
  // For a.b/c the last match is the slash, giving ""; for clip.mp4 it gives .mp4.
  const size_t at = path.find_last_of("./\\");
  if (at == std::string_view::npos || path[at] != '.') return "";
  return std::string(path.substr(at));
}

std::vector<std::string> textEntries(const net::Request& r) {
  // The plural parameters together come first; the singular ones are read only when neither plural
  // one has a value.
  std::vector<std::string> entries = r.queryValues("texts");
  for (std::string& entry : r.queryValues("filters")) entries.push_back(std::move(entry));
  if (!entries.empty()) return entries;
  if (std::string text = r.query("text"); !text.empty()) return {text};
  if (std::string filter = r.query("filter"); !filter.empty()) return {filter};
  return {};
}

std::string errorLine(std::string_view message) { return tools::ProgressLine("error").Str("message", message); }

// FFmpeg's error output on one line with no double quotes, as the clients
// show it.
std::string flattenedErrors(const std::string& errors) {
  // Passwords are masked before the text reaches any client.
  std::string flat = base::MaskPasswords(errors);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::replace(flat.begin(), flat.end(), '"', '\'');
  return flat;
}

// Stops the job once its own caller and every joined caller have gone.
std::jthread stopWhenNobodyWatches(const net::Request& owner, std::stop_source stop) {
  // The request is held by reference; the jthread is joined before runCombineJob returns, so it
  // never outlives the request. The stop_source copy shares the job's stop state.
  return std::jthread([&owner, stop](std::stop_token done) mutable {
    while (app::SleepFor(kCallersCheckInterval, done)) {
      // Both are needed: the owner gone and no joined caller left.
      if (owner.clientGone() && joinedCallers.load() == 0) {
        stop.request_stop();
        return;
      }
    }
  });
}

struct Inputs {
  std::vector<std::string> args;
  std::string graph;
  int referenceWidth = 0;
  double duration = 0;
};

Inputs inputsOf(const CombineRequest& job) {
  Inputs inputs;
  if (!job.main.empty() && !job.sub.empty()) {
    const tools::VideoInfo main = tools::GetVideoInfo(job.main);
    // With two sources the main's width sizes the text and the longer duration bounds the output.
    const tools::VideoInfo sub = tools::GetVideoInfo(job.sub);
    inputs.referenceWidth = main.width;
    inputs.duration = std::max(main.duration, sub.duration);
    inputs.args = {"-i", job.main, "-i", job.sub};
    inputs.graph = pictureInPictureGraph(insetWidthPercent(job.width), insetCorner(job.position));
    return inputs;
  }
  const std::string& only = job.main.empty() ? job.sub : job.main;
  const tools::VideoInfo info = tools::GetVideoInfo(only);
  inputs.referenceWidth = info.width;
  inputs.duration = info.duration;
  inputs.args = {"-i", only};
  // A pass-through of the only input's video, so overlay filters can be appended after a comma.
  inputs.graph = "[0:v]null";
  return inputs;
}

// The local source as a path of the storage folder, or none.
std::optional<std::string> localSource(const std::string& value) {
  auto path = servableLocalPath(value);
  std::error_code ec;
  // None unless servableLocalPath accepts it and it is a regular file.
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  return path;
}

base::Result<std::string> outputPathFor(const std::string& reference) {
  if (!isRemoteSource(reference)) {
    // A local output lies beside its source and must still be inside the storage folder.
    const std::string output = combinedOutputPath(reference, "");
    if (!servableLocalPath(output)) return base::Fail("output is outside the storage folder");
    return output;
  }
  auto folder = combineOutputFolder();
  if (!folder) return std::unexpected(folder.error());
  return combinedOutputPath(reference, *folder);
}

void runCombineJob(net::ResponseWriter& w, const net::Request& r, CombineRequest job) {
  auto& hub = combineHub();
  tools::ProgressReporter report(w, hub);
  // ToAll lines reach joined callers as well as this one.
  report.ToAll(tools::ProgressLine("starting")
                   .Str("main", displayName(job.main))
                   .Str("sub", displayName(job.sub))
                   .Str("description", "processing video"));

  // Loops over pointers so the resolved path replaces the query value in job.
  for (auto [source, label] : {std::pair{&job.main, "main"}, std::pair{&job.sub, "sub"}}) {
    if (source->empty() || isRemoteSource(*source)) continue;
    auto local = localSource(*source);
    if (!local) {
      report.ToAll(errorLine(fmt::format("{} video file not found or invalid: {}", label, displayName(*source))));
      return;
    }
    *source = *local;
  }

  // The main source names the output, or the sub source when there is no main.
  auto output = outputPathFor(job.main.empty() ? job.sub : job.main);
  if (!output) {
    report.ToAll(errorLine("failed to start: " + output.error().message()));
    return;
  }
  Inputs inputs = inputsOf(job);
  const int fontSize = overlayFontSize(inputs.referenceWidth);
  const TextOverlays overlays = textOverlayFilters(job.texts, fontSize, overlayLineStep(fontSize));
  for (const std::string& filter : overlays.filters) inputs.graph += "," + filter;
  // Refused entries are left out of the graph, logged masked and reported to the callers.
  for (const std::string& refused : overlays.refused) {
    log().Warn().Str("entry", base::MaskPasswords(refused)).Msg("[recorder] unsafe text filter left out");
    report.ToAll(tools::ProgressLine("warning").Str("message", "unsafe text filter left out: " + refused));
  }
  log().Info().Str("filter", inputs.graph).Msg("[recorder] final filter complex");

  // Written under its partial name: a combine that fails or is ended
  // leaves an earlier output of that name as it was, and nothing that
  // playback would take for a finished one.
  auto aside = base::PartialFile::Beside(*output);
  if (!aside) {
    report.ToAll(errorLine("failed to start: " + aside.error().message()));
    return;
  }
  // -y lets ffmpeg write over the partial path left by an earlier run.
  std::vector<std::string> argv = {tools::getBinaryPath("ffmpeg"), "-hide_banner", "-y"};
  argv.insert(argv.end(), inputs.args.begin(), inputs.args.end());
  argv.insert(argv.end(), {"-filter_complex", inputs.graph});
  // Cuts the output at the longest input; skipped when no duration is known.
  if (inputs.duration > 0) argv.insert(argv.end(), {"-t", fmt::format("{:.3f}", inputs.duration)});
  // -progress pipe:1 gives the key=value lines that progressPercent reads.
  argv.insert(argv.end(),
              {"-c:v", "libx264", "-preset", job.preset, "-crf", job.crf, "-c:a", "aac", "-progress", "pipe:1"});
  // outputArgs gets both the final path and the partial path written now.
  for (std::string& arg : media::outputArgs(*output, aside->path())) argv.push_back(std::move(arg));
  log().Debug().Str("cmd", base::MaskPasswords(base::Join(argv, " "))).Msg("[recorder] executing combine command");
  log()
      .Info()
      .Str("main", base::MaskPasswords(job.main))
      .Str("sub", base::MaskPasswords(job.sub))
      .Str("out", *output)
      .Float("max_dur", inputs.duration)
      .Msg("[recorder] combining videos");

  std::stop_source stop;
  {
    std::lock_guard lock(runningMu);
    runningStop = &stop;
  }
  auto run = [&] {
    // The watcher is joined when this lambda returns, before runningStop is cleared and before
    // stop goes out of scope.
    const std::jthread watcher = stopWhenNobodyWatches(r, stop);
    return tools::RunWithProgress(
        argv, {},
        [&](std::string_view line) {
          const auto percent = tools::progressPercent(line, inputs.duration);
          // Only a rise over the hub's current percent is reported, so repeated or lower values
          // are dropped.
          if (!percent || *percent <= hub.Percent()) return;
          report.Progress(*percent, tools::ProgressLine("processing").Int("progress", *percent));
        },
        stop.get_token());
  }();
  {
    std::lock_guard lock(runningMu);
    runningStop = nullptr;
  }

  // ffmpeg could not be started.
  if (!run) {
    report.ToAll(errorLine("failed to start: " + run.error().message()));
    return;
  }
  // ffmpeg ran but failed; its error output goes along as details.
  if (!run->status.ok()) {
    report.ToAll(tools::ProgressLine("error")
                     .Str("message", "process failed: " + run->status.describe())
                     .Str("details", flattenedErrors(run->errors)));
    return;
  }
  // Only a successful run gives the partial file the output's name.
  if (auto named = aside->Commit(); !named) {
    report.ToAll(errorLine("process failed: " + named.error().message()));
    return;
  }
  report.ToAll(tools::ProgressLine("success").Str("file", *output));
}

}  // namespace

std::string sourceParam(std::string_view value) {
  // Quotes and spaces are trimmed at both ends, so "'a.mp4' " becomes a.mp4, and a value of only
  // those characters becomes "".
  const size_t begin = value.find_first_not_of("\"' ");
  if (begin == std::string_view::npos) return "";
  value = value.substr(begin, value.find_last_not_of("\"' ") - begin + 1);
  // Unescaping is kept only when it yields a remote source; a local path keeps its percent signs.
  if (isRemoteSource(value) || !base::Contains(value, "%")) return std::string(value);
  auto unescaped = net::QueryUnescape(value);
  if (unescaped && isRemoteSource(*unescaped)) return *unescaped;
  return std::string(value);
}

std::string combinedOutputPath(const std::string& reference, const std::string& outputFolder) {
  if (!isRemoteSource(reference)) {
    const fs::path source(reference);
    const std::string name = source.filename().string();
    const std::string extension = extensionOf(name);
    const std::string stem = name.substr(0, name.size() - extension.size());
    // A local source /s/x/clip.mp4 gives /s/x/clip_combined.mp4.
    return (source.parent_path() / (stem + "_combined" + extension)).string();
  }
  std::string extension = extensionOf(reference);
  // For a remote source ending in /cam1.mp4?x=1 the extension found is .mp4?x=1, longer than 5, so
  // .mp4 is used; the name loses its query and that extension, giving cam1_combined.mp4.
  if (extension.empty() || extension.size() > kMaxRemoteExtension) extension = ".mp4";
  std::string name = reference.substr(reference.rfind('/') + 1);
  name = name.substr(0, name.find('?'));
  if (name.ends_with(extension)) name.resize(name.size() - extension.size());
  if (name.empty() || name == "." || name == "/" || !platform::IsPlainFileName(name)) {
    // A name that cannot be used becomes combined_ and the current Unix seconds.
    name = fmt::format("combined_{}", base::Now().UnixSeconds());
  }
  return (fs::path(outputFolder) / (name + "_combined" + extension)).string();
}

bool CombineRunning() { return combineHub().Running(); }

void stopCombine() {
  std::lock_guard lock(runningMu);
  // Does nothing when no job is running.
  if (runningStop != nullptr) runningStop->request_stop();
}

void combineVideoHandler(net::ResponseWriter& w, net::Request& r) {
  // The stream headers go out before any line, error lines included.
  tools::SetProgressStreamHeaders(w, true);
  CombineRequest job{sourceParam(r.query("main")),
                     sourceParam(r.query("sub")),
                     r.query("position"),
                     r.query("width"),
                     textEntries(r),
                     r.query("crf"),
                     r.query("preset")};
  // Defaults when the query gives none: CRF 28 and preset veryfast.
  if (job.crf.empty()) job.crf = "28";
  if (job.preset.empty()) job.preset = "veryfast";
  // With neither source there is nothing to combine; one error line answers.
  if (job.main.empty() && job.sub.empty()) {
    w.Write(errorLine("missing both main and sub params"));
    return;
  }

  auto& hub = combineHub();
  const tools::ProgressHub::Entry entry = hub.BeginOrJoin();
  if (!entry.owner()) {
    // Counted while relaying, so the watcher does not end the job this caller is following.
    ++joinedCallers;
    tools::RelayJoined(
        w, r, hub, entry.joined,
        tools::ProgressLine("processing").Int("progress", entry.percent).Str("message", "joining existing process"));
    --joinedCallers;
    return;
  }
  // Ends the hub's job entry when the handler returns, on every path.
  const tools::ProgressJobEnd end(hub);
  runCombineJob(w, r, std::move(job));
}

}  // namespace playback
