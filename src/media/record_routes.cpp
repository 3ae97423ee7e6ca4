/*
 * Serves the recording-file routes: a multipart upload stored under the day's folder and queued
 * for compression, a listing of one day's .mp4 files, deletion, and a cloud upload whose progress
 * is streamed as lines. Form data is read as a stream. The first file part named file is spooled
 * to a temporary file, plain values stay in memory, and the whole body is capped by
 * recordUploadLimit. Each route that takes a path from the request checks that it lies inside the
 * storage folder before touching it.
 */
#include "media/record_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "api/api.h"
#include "app/log.h"
#include "base/partial_file.h"
#include "base/strings.h"
#include "media/compression.h"
#include "media/storage.h"
#include "net/body_reader.h"
#include "net/multipart.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/temp_file.h"
#include "tools/progress_stream.h"
#include "uploader/uploader.h"

namespace media {

namespace fs = std::filesystem;

namespace {

// Plain form values are held in memory: together no more than this.
constexpr size_t kMaxFormValueBytes = 1024 * 1024;
// Copy buffer for spooling the file part, allocated once per spooled file.
constexpr size_t kCopyChunk = 64 * 1024;

// The body cap is read as each upload starts; tests change it at run time, which is why it is
// atomic.
std::atomic<uint64_t> recordUploadLimit{kRecordUploadLimit};

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("recorder");
  return logger;
}

std::string errnoText() { return std::strerror(errno); }

struct ReceivedForm {
  std::map<std::string, std::string> values;  // the first value of each name
  std::unique_ptr<platform::TempFile> file;   // the first file part "file", spooled
};

// uploadRecordHandler answers TooLarge with 413, NotSaved with 500 and Unreadable with 400.
enum class FormFailure { Unreadable, TooLarge, NotSaved };
struct FormError {
  FormFailure kind;
  std::string message;
};

// A body error is TooLarge only when its message equals net::kBodyTooLarge exactly. Any other read
// error, including a malformed form, is Unreadable.
FormError bodyError(const base::Error& error) {
  if (error.message() == net::kBodyTooLarge) return {FormFailure::TooLarge, error.message()};
  return {FormFailure::Unreadable, error.message()};
}

// Copies the current part until Read returns 0. A failed read keeps its body-error kind, while
// create, write or close failures are NotSaved. On failure the partly written file is left to its
// TempFile owner.
std::expected<void, FormError> spoolEntry(net::MultipartReader& reader, platform::TempFile& file) {
  if (auto opened = file.Create("kivandor-upload-"); !opened) return std::unexpected(FormError{FormFailure::NotSaved, opened.error().message()});
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    auto n = reader.Read(chunk.data(), chunk.size());
    if (!n) return std::unexpected(bodyError(n.error()));
    if (*n == 0) break;
    if (auto written = file.Write(std::string_view(chunk.data(), *n)); !written) {
      return std::unexpected(FormError{FormFailure::NotSaved, written.error().message()});
    }
  }
  if (auto closed = file.Close(); !closed) return std::unexpected(FormError{FormFailure::NotSaved, closed.error().message()});
  return {};
}

// Reads the multipart form as it arrives: the file part goes straight to a
// temporary file, plain values are kept within kMaxFormValueBytes.
std::expected<ReceivedForm, FormError> readForm(net::Request& r) {
  // Without a boundary in Content-Type the request is Unreadable before any body byte is read.
  auto boundary = net::MultipartReader::Boundary(r.header("Content-Type"));
  if (!boundary) return std::unexpected(FormError{FormFailure::Unreadable, boundary.error().message()});
  net::MultipartReader reader(r.bodyStream(recordUploadLimit.load()), *boundary);
  ReceivedForm form;
  size_t valueBytes = 0;
  for (;;) {
    auto part = reader.NextEntry();
    if (!part) return std::unexpected(bodyError(part.error()));
    // A null entry marks the end of the form.
    if (!*part) return form;
    if ((*part)->isFile()) {
      if ((*part)->name != "file" || form.file) continue;  // skipped by the next NextEntry
      form.file = std::make_unique<platform::TempFile>();
      if (auto spooled = spoolEntry(reader, *form.file); !spooled) return std::unexpected(spooled.error());
      continue;
    }
    std::string value;
    char chunk[4096];
    for (;;) {
      auto n = reader.Read(chunk, sizeof chunk);
      if (!n) return std::unexpected(bodyError(n.error()));
      if (*n == 0) break;
      // The cap counts all plain values together, and the chunk is counted before it is appended.
      // The part that crosses 1 MiB fails the whole form as Unreadable, answered with 400.
      valueBytes += *n;
      if (valueBytes > kMaxFormValueBytes) return std::unexpected(FormError{FormFailure::Unreadable, "form values too large"});
      value.append(chunk, *n);
    }
    // try_emplace keeps the first value of a repeated name and drops later ones.
    form.values.try_emplace((*part)->name, std::move(value));
  }
}

// A value from the query when it names it, else from the form.
std::string formValue(const net::Request& r, const ReceivedForm& form, const std::string& key) {
  // A query key that is present with an empty value still wins over the form.
  if (r.hasQuery(key)) return r.query(key);
  auto it = form.values.find(key);
  return it == form.values.end() ? "" : it->second;
}

// The name an upload is stored under: the stem of the sent name (its last
// element, either separator, without extension) and the time in nanoseconds.
std::string storedName(std::string_view fileName) {
  // Example: "C:\clips\proof.final.mov" keeps "proof.final" and becomes
  // "proof.final_<nanoseconds>.mp4". A name with no dot keeps all of it, since substr(0, npos)
  // takes the rest, and the sent extension is always replaced by .mp4.
  const size_t slash = fileName.find_last_of("/\\");
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const size_t dot = fileName.rfind('.');
  std::string stem(fileName.substr(0, dot));
  if (fileName.empty() || fileName == "." || fileName == "..") stem = "record_upload";
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
  return fmt::format("{}_{}.mp4", stem, nanos);
}

std::string dayFolder(base::Time t) {
  // Local time, as four-digit year, two-digit month and two-digit day, joined by slashes.
  const base::LocalTime local = base::ToLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d}", local.year, local.month, local.day);
}

// Moves the spooled file to the target; across file systems it is copied
// under the target's partial name first, so that the target appears whole,
// and the spooled file still goes with its TempFile.
base::Status placeUpload(platform::TempFile& file, const std::string& target) {
  std::error_code ec;
  // After a successful rename the path belongs to the target, so the TempFile is released. A
  // failure to set the mode is not checked.
  fs::rename(file.path(), target, ec);
  if (!ec) {
    file.Release();
    fs::permissions(target,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ec);
    return {};
  }
  // Only a cross-device failure falls back to copying; any other rename failure is returned.
  if (ec != std::errc::cross_device_link) return base::Fail(ec.message());
  auto aside = base::PartialFile::Beside(target);
  if (!aside) return std::unexpected(aside.error());
  // overwrite_existing covers a partial file already at that name; Commit then puts the copy in
  // place at the target with mode 0644.
  fs::copy_file(file.path(), aside->path(), fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail(ec.message());
  return aside->Commit(0644);
}

// The file named by the query key "filePath" when it lies inside the storage
// folder; otherwise the reply has been written.
std::optional<std::string> storageFileParam(net::ResponseWriter& w, net::Request& r, int outsideStatus,
                                            std::string_view outsideMessage) {
  const std::string filePath = r.query("filePath");
  if (filePath.empty()) {
    api::Error(w, 400, "missing filePath param");
    return std::nullopt;
  }
  // Each caller picks the status for an outside path: deletion answers 404, upload answers 403.
  if (!platform::IsPathInside(filePath, GetStoragePath())) {
    api::Error(w, outsideStatus, outsideMessage);
    return std::nullopt;
  }
  return filePath;
}

// A success line embeds the stored response as raw JSON, or null when it is empty, and an error
// line carries the message. Any other status is JSON-encoded with progress to two decimals.
// Example: status "queued" at 42.5 gives {"status": "queued", "progress": 42.50}.
std::string uploadStateLine(const uploader::UploadState& state) {
  if (state.Status == "success") {
    return fmt::format(R"({{"status": "success", "response": {}}})", state.Response.empty() ? "null" : state.Response) +
           "\n";
  }
  if (state.Status == "error") return tools::ProgressLine("error").Str("message", state.Message);
  return fmt::format(R"({{"status": {}, "progress": {:.2f}}})", api::EncodeJSON(api::Json(state.Status)), state.Progress) +
         "\n";
}

}  // namespace

// A limit of 0 restores kRecordUploadLimit.
void SetRecordUploadLimitForTest(uint64_t limit) { recordUploadLimit = limit == 0 ? kRecordUploadLimit : limit; }

// The whole form is read before the storage folder is checked, so the file is already spooled when
// a later step fails. isUpload must be exactly "true", while delete is on by default and only the
// exact value "false" turns it off.
void uploadRecordHandler(net::ResponseWriter& w, net::Request& r) {
  auto form = readForm(r);
  if (!form) {
    switch (form.error().kind) {
      case FormFailure::TooLarge:
        return api::Error(w, 413, "failed to save uploaded file: " + form.error().message);
      case FormFailure::NotSaved:
        log().Error().Err(form.error().message).Msg("[recorder] failed to save file");
        return api::Error(w, 500, "failed to save uploaded file: " + form.error().message);
      case FormFailure::Unreadable:
        return api::Error(w, 400, "missing file param");
    }
  }
  if (!form->file) return api::Error(w, 400, "missing file param");

  const std::string proofId = formValue(r, *form, "proofId");
  const std::string itemId = formValue(r, *form, "itemId");
  const bool isUpload = formValue(r, *form, "isUpload") == "true";
  const bool deleteAfterUpload = formValue(r, *form, "delete") != "false";
  std::string fileName = formValue(r, *form, "filename");
  // Strips quotes and spaces from both ends; 'clip.mp4' with its quotes becomes clip.mp4. A value
  // made only of such characters becomes empty, which storedName turns into record_upload.
  const size_t first = fileName.find_first_not_of("\"' ");
  fileName = first == std::string::npos ? "" : fileName.substr(first, fileName.find_last_not_of("\"' ") - first + 1);

  const std::string storage = GetStoragePath();
  if (storage.empty()) {
    log().Error().Msg("[recorder] failed to get user home dir");
    return api::Error(w, 500, "failed to get user home directory: $HOME is not defined");
  }
  // The day folder follows the time of receipt and is created with any missing parents.
  const std::string folder = (fs::path(storage) / dayFolder(base::Now())).string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log().Error().Err(ec.message()).Str("dir", folder).Msg("[recorder] failed to create dir");
    return api::Error(w, 500, fmt::format("failed to create storage directory ({}): {}", folder, ec.message()));
  }
  const std::string name = storedName(fileName);
  const std::string path = (fs::path(folder) / name).string();
  if (auto placed = placeUpload(*form->file, path); !placed) {
    log().Error().Err(placed.error()).Str("path", path).Msg("[recorder] failed to create file");
    return api::Error(w, 500, fmt::format("failed to create file ({}): {}", path, placed.error().message()));
  }

  // Uploads always ask for re-encoding at CRF 28 with preset veryfast. EnqueueCompress may wait
  // while the queue is full, holding this request open until a slot frees.
  EnqueueCompress(CompressionJob{proofId, itemId, path, "28", "veryfast", isUpload, true, deleteAfterUpload});
  api::Success(w, api::Json{{"file", path},
                            {"filePath", path},
                            {"folder", folder},
                            {"fileName", name},
                            {"proofId", proofId},
                            {"itemId", itemId},
                            {"message", "file uploaded and queued for processing"}});
}

// date defaults to today's local day folder. A date leading outside storage, or a folder that
// cannot be read, gives an empty list, and an iteration error keeps only the names gathered so
// far. Names are sorted before stat, and lstat makes a symbolic link report its own size.
void listRecordingsHandler(net::ResponseWriter& w, net::Request& r) {
  std::string date = r.query("date");
  if (date.empty()) date = dayFolder(base::Now());
  const std::string storage = GetStoragePath();
  const fs::path folder = fs::path(storage) / date;
  api::NullableList<FileItem> items;
  std::vector<std::string> names;
  std::error_code ec;
  if (platform::IsPathInside(folder.string(), storage)) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.size() <= 3 || !name.ends_with(".mp4")) continue;
    const fs::path path = folder / name;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    items.push_back(FileItem{name, path.string(), static_cast<int64_t>(info.st_size),
                             base::Time::FromUnix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec)});
  }
  api::Success(w, items);
}

// A stat failure with ENOENT or ENOTDIR is 404 and any other is 500; a directory is refused with
// 400 before unlink.
void deleteVideoHandler(net::ResponseWriter& w, net::Request& r) {
  // A path outside the storage folder is answered as if it did not exist.
  const auto filePath = storageFileParam(w, r, 404, "file not found");
  if (!filePath) return;
  struct stat info;
  if (::stat(filePath->c_str(), &info) != 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return api::Error(w, missing ? 404 : 500, missing ? "file not found" : "failed to stat file");
  }
  if (S_ISDIR(info.st_mode)) return api::Error(w, 400, "path is a directory");
  if (::unlink(filePath->c_str()) != 0) {
    const std::string cause = errnoText();
    log().Error().Str("path", *filePath).Err(cause).Msg("[recorder] failed to delete file");
    return api::Error(w, 500, "failed to delete file: " + cause);
  }
  log().Info().Str("path", *filePath).Msg("[recorder] deleted video file");
  api::Success(w, api::Json{{"message", "file deleted"}, {"filePath", *filePath}});
}

// Same behaviour under the record route.
void deleteRecordingHandler(net::ResponseWriter& w, net::Request& r) { deleteVideoHandler(w, r); }

// Queues the upload, then streams its progress. The current state is sent first, and an already
// finished state ends the reply at once.
void uploadHandler(net::ResponseWriter& w, net::Request& r) {
  // Any readable file could be sent to the cloud otherwise.
  const auto filePath = storageFileParam(w, r, 403, "file is outside the storage folder");
  if (!filePath) return;
  std::error_code ec;
  if (!fs::exists(*filePath, ec)) return api::Error(w, 404, "file not found");
  const std::string proofId = r.query("proofId");
  if (proofId.empty()) return api::Error(w, 400, "missing proofId");

  uploader::EnqueueProofUpload(proofId, *filePath);
  tools::SetProgressStreamHeaders(w, false);
  // Subscribing before reading the state means an update arriving between the two still reaches
  // the queue.
  auto upload = uploader::SubscribeStatus(*filePath);
  if (const auto state = uploader::GetUploadState(*filePath)) {
    w.Write(uploadStateLine(*state));
    w.Flush();
    if (state->Status == "success" || state->Status == "error") return;
  }
  // When RelayQueue returns true or the client has gone, nothing more is sent.
  if (tools::RelayQueue(w, r, *upload, "\n") || r.clientGone()) return;
  // Its last line did not reach us (a full queue drops lines): the state
  // holds the outcome.
  if (const auto state = uploader::GetUploadState(*filePath)) {
    // Only a finished state is written; an unfinished one leaves the reply as it stands.
    if (state->Status == "success" || state->Status == "error") {
      w.Write(uploadStateLine(*state));
      w.Flush();
    }
  }
}

}  // namespace media
