// The operator's own recording of a sound: the uploaded file converted by
// ffmpeg into the custom sound of that identifier, cut at the sound's
// longest accepted duration.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/log.h"
#include "base/partial_file.h"
#include "base/strings.h"
#include "camera/sound_files.h"
#include "camera/sound_routes.h"
#include "net/multipart.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "tools/tool_paths.h"

namespace camera {

namespace fs = std::filesystem;

namespace {

// The form is held in memory up to this much; the rest of the upload goes
// to its temporary file.
constexpr size_t kFormMemoryBytes = 5 * 1024 * 1024;
// A recording of a few seconds is far smaller; a larger body is refused.
constexpr size_t kMaxUploadBytes = 64 * 1024 * 1024;
constexpr int64_t kDefaultMaxDurationSeconds = 5;
constexpr auto kConversionDeadline = std::chrono::minutes(2);
// ffmpeg's output kept for the log.
constexpr size_t kOutputKept = 64 * 1024;
constexpr size_t kCopyChunk = 64 * 1024;

// The uploaded file while the form is read: in memory while the form fits
// its memory, then in its temporary file.
struct UploadedFile {
  std::string held;
  platform::TempFile spill;  // "upload-*.tmp"
};

struct SoundForm {
  std::map<std::string, std::string> values;  // the first value of each name
  std::unique_ptr<UploadedFile> file;         // the first file part "file"
};

// Reads the multipart form as it arrives, within kFormMemoryBytes of memory.
base::Result<SoundForm> readSoundForm(net::Request& r) {
  auto boundary = net::MultipartReader::Boundary(r.header("Content-Type"));
  if (!boundary) return std::unexpected(boundary.error());
  net::MultipartReader reader(r.bodyStream(kMaxUploadBytes), *boundary);
  SoundForm form;
  size_t inMemory = 0;
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    auto part = reader.NextEntry();
    if (!part) return std::unexpected(part.error());
    if (!*part) return form;
    const bool isUpload = (*part)->isFile() && (*part)->name == "file" && !form.file;
    if ((*part)->isFile() && !isUpload) continue;  // skipped by the next NextEntry
    if (isUpload) form.file = std::make_unique<UploadedFile>();
    std::string value;
    for (;;) {
      auto n = reader.Read(chunk.data(), chunk.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      const std::string_view piece(chunk.data(), *n);
      if (isUpload && form.file->spill.created()) {
        if (auto written = form.file->spill.Write(piece); !written) return std::unexpected(written.error());
        continue;
      }
      inMemory += piece.size();
      if (inMemory <= kFormMemoryBytes) {
        (isUpload ? form.file->held : value).append(piece);
        continue;
      }
      if (!isUpload) return base::Fail("multipart: message too large");
      // Past the form's memory: the upload continues in its file.
      UploadedFile& file = *form.file;
      if (auto created = file.spill.Create("upload-", ".tmp"); !created) return std::unexpected(created.error());
      if (auto written = file.spill.Write(file.held); !written) return std::unexpected(written.error());
      if (auto written = file.spill.Write(piece); !written) return std::unexpected(written.error());
      inMemory -= file.held.size() + piece.size();
      file.held = std::string();
    }
    if (!isUpload) form.values.try_emplace((*part)->name, std::move(value));
  }
}

// A form value, else the query's (as a form value is looked up).
std::string formValue(const net::Request& r, const SoundForm& form, const std::string& key) {
  if (const auto it = form.values.find(key); it != form.values.end()) return it->second;
  return r.query(key);
}

int64_t maxDurationOf(const std::string& id) {
  // The Vietnamese labels hold the durations, whatever the interface's
  // language.
  const std::map<std::string, SoundLabel> labels = soundLabels("vi");
  const auto label = labels.find(id);
  if (label == labels.end() || label->second.maxDuration <= 0) return kDefaultMaxDurationSeconds;
  return label->second.maxDuration;
}

struct Conversion {
  platform::ExitStatus status;
  std::string output;
};

// Feeds the file to the program's standard input from a thread of its own
// and ends the input when the file does or the program stops reading.
void feedInput(platform::Process& process, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<char> chunk(kCopyChunk);
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !process.WriteStdin(std::string_view(chunk.data(), static_cast<size_t>(n)))) break;
    }
    ::close(fd);
  }
  process.CloseStdin();
}

// Runs ffmpeg with the file on its standard input, collecting its output,
// killed when the deadline passes.
base::Result<Conversion> runConversion(const std::vector<std::string>& argv, const std::string& input) {
  platform::ProcessOptions options;
  options.argv = argv;
  options.stdinMode = platform::StreamMode::Pipe;
  options.stderrMode = platform::StreamMode::Pipe;
  auto started = platform::Process::Start(options);
  if (!started) return std::unexpected(started.error());
  platform::Process& process = **started;
  std::thread feeder([&] { feedInput(process, input); });

  Conversion result;
  const auto deadline = std::chrono::steady_clock::now() + kConversionDeadline;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd wait = {process.stderrFd(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      process.Kill();
      break;
    }
    auto n = process.ReadStderr(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    if (result.output.size() < kOutputKept) {
      result.output.append(buffer, std::min(*n, kOutputKept - result.output.size()));
    }
  }
  result.status = process.Wait();
  feeder.join();
  return result;
}

}  // namespace

void saveSoundHandler(net::ResponseWriter& w, net::Request& r) {
  auto form = readSoundForm(r);
  if (!form) return api::Error(w, 400, "Lỗi parse form: " + form.error().message());
  const std::string id = formValue(r, *form, "id");
  if (id.empty()) return api::Error(w, 400, "Thiếu tham số id");
  if (!isPlainSoundID(id)) return api::Error(w, 400, "ID âm thanh không hợp lệ");
  if (!form->file) return api::Error(w, 400, "Lỗi đọc file: http: no such file");
  const int64_t maxDuration = maxDurationOf(id);

  UploadedFile& upload = *form->file;
  if (!upload.spill.created()) {
    if (auto created = upload.spill.Create("upload-", ".tmp"); !created) {
      return api::Error(w, 500, "Lỗi tạo file tạm: " + created.error().message());
    }
    if (auto written = upload.spill.Write(upload.held); !written) {
      return api::Error(w, 500, "Lỗi lưu file tạm: " + written.error().message());
    }
  }

  // The sound is converted under its partial name and replaces the earlier
  // one only when whole: a conversion that fails or is killed leaves the
  // earlier sound playing.
  const fs::path target = customSoundsFolder() / (id + ".wav");
  auto aside = base::PartialFile::Beside(target.string());
  if (!aside) return api::Error(w, 500, "Lỗi xử lý âm thanh: " + aside.error().message());
  // The upload reaches ffmpeg on its standard input, and only the pipe may
  // be opened: a playlist sent as the upload cannot pull other files in.
  const std::vector<std::string> argv = {tools::getBinaryPath("ffmpeg"),
                                         "-y",
                                         "-protocol_whitelist",
                                         "pipe",
                                         "-i",
                                         "pipe:0",
                                         "-t",
                                         std::to_string(maxDuration),
                                         "-ar",
                                         "44100",
                                         "-ac",
                                         "2",
                                         "-f",
                                         "wav",
                                         aside->path()};
  auto converted = runConversion(argv, upload.spill.path());
  if (!converted || !converted->status.ok()) {
    const std::string error = converted ? converted->status.describe() : converted.error().message();
    app::Log().Error().Err(error).Str("output", converted ? converted->output : "").Msg("[api] FFmpeg conversion failed");
    return api::Error(w, 500, "Lỗi xử lý âm thanh: " + error);
  }
  if (auto named = aside->Commit(); !named) {
    return api::Error(w, 500, "Lỗi xử lý âm thanh: " + named.error().message());
  }
  api::Success(w, api::Json{{"id", id},
                            {"maxDurationSeconds", maxDuration},
                            {"path", "/api/custom-sound/" + id + ".wav"}});
}

}  // namespace camera
