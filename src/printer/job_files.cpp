/*
 * Writes, finds and cleans up the files behind print jobs, all in one scratch folder.
 * prepareJobFile turns a job's source into a file: a checked local PDF, a download, decoded base64
 * or inline text. It holds a lock per job, so concurrent calls for one job write the file once.
 * takeInlineSource may write a large inline source to the job file early and drop the text. Files
 * are created with mode 0600 without following a final symbolic link. The folder path is state
 * shared under dirMu and is remade when it disappears, and a background loop removes job files
 * older than the configured age.
 */
#include "printer/job_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/log.h"
#include "app/scratch.h"
#include "app/task.h"
#include "base/base64.h"
#include "base/partial_file.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "printer/job_locks.h"
#include "printer/module_log.h"
#include "printer/origins.h"
#include "printer/print_jobs.h"
#include "printer/route_errors.h"
#include "printer/seams.h"

namespace printer {

namespace fs = std::filesystem;

namespace {

// Sent as the User-Agent of every download.
constexpr const char* kDownloadUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// Only the first 300 bytes of a non-200 reply's body are kept, for the error message.
constexpr size_t kErrorBodyBytes = 300;

std::mutex dirMu;
// Guarded by dirMu. It is empty until the first jobFilesDir call and again after
// removeJobFilesDir.
std::string dir;  // made on first use

// One lock per job ID, taken by prepareJobFile.
KeyedLocks prepareLocks;

// The text of errno the way the system's other errors read it
// ("no such file or directory").
std::string errnoText(int error) {
  std::string text = std::strerror(error);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // Short writes loop until every byte is out, and an interrupted write is retried.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write {}: {}", path, errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status writeFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW makes the open fail when the final name is a symbolic link. An existing file is
  // truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("open {}: {}", path, errnoText(errno));
  base::Status written = writeAll(fd, content, path);
  // A close error is reported only when the write succeeded, so the first error wins.
  if (::close(fd) != 0 && written) written = base::Failf("close {}: {}", path, errnoText(errno));
  return written;
}

bool fileExists(const std::string& path) {
  struct stat info;
  // An empty path counts as missing without asking the system. stat follows links.
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// The extension a request's type names: its own, "txt" for inline content
// without one, else "pdf"; with a leading dot.
std::string extensionFor(const PrintRequest& req) {
  std::string type = req.Type;
  // Type "png" gives ".png". With no Type, inline Content gives ".txt" and anything else gives
  // ".pdf".
  if (type.empty()) type = req.Content.empty() ? "pdf" : "txt";
  if (!type.starts_with('.')) type.insert(0, ".");
  return type;
}

bool hasHiddenPart(const fs::path& path) {
  for (const fs::path& part : path) {
    const std::string name = part.string();
    // A lone "." component does not count as hidden, but ".." and ".config" do.
    if (name.size() > 1 && name.starts_with('.')) return true;
  }
  return false;
}

base::Status writeSource(const PrintRequest& req, net::Destinations urlDestinations, const std::string& destination,
                         bool hadFile) {
  // The first non-empty source wins, in this order: URL, base64, inline content.
  if (!req.URL.empty()) return downloadFile(req.URL, destination, urlDestinations);
  if (!req.Base64.empty()) return saveBase64(req.Base64, destination);
  if (!req.Content.empty()) return writeFile(destination, req.Content);
  // Inline content is let go once its file is written; a job whose file
  // was cleaned up since cannot make it again.
  if (hadFile) return base::Fail("no content provided: the job's file was cleaned up and its content is not kept");
  return base::Fail("no content provided");
}

// The job's file "job_<id><ext>" written from its address, base64 or
// content.
base::Result<std::string> writeJobFile(const PrintJob& job) {
  const PrintRequest& req = job.Req;
  if (!isValidType(req.Type)) return FailInput("invalid type {}", base::Quote(req.Type));
  const std::string extension = extensionFor(req);
  auto folder = jobFilesDir();
  if (!folder) return std::unexpected(folder.error());
  // A job with ID abc and type pdf becomes job_abc.pdf in the job folder.
  const std::string path = (fs::path(*folder) / fmt::format("job_{}{}", job.ID, extension)).string();
  // The source is written to the file beside the final name. The final name is taken only by
  // Commit, after the source was written in full.
  auto aside = base::PartialFile::Beside(path);
  if (!aside) return std::unexpected(aside.error());
  if (auto written = writeSource(req, job.URLDestinations, aside->path(), !job.LocalPath.empty()); !written) {
    return std::unexpected(written.error());
  }
  if (auto named = aside->Commit(0600); !named) return std::unexpected(named.error());
  return path;
}

// The data-URL head dropped, the rest decoded; a text that does not decode
// is the caller's.
base::Result<std::string> decodeBase64(const std::string& text) {
  std::string_view encoded = text;
  // Everything up to the first comma is dropped, so "data:application/pdf;base64,AAAA" keeps
  // "AAAA". Plain base64 has no comma and is kept whole.
  if (const size_t comma = encoded.find(','); comma != std::string_view::npos) encoded.remove_prefix(comma + 1);
  auto decoded = base::Base64Decode(encoded);
  if (!decoded) return FailInput("invalid base64: {}", decoded.error().message());
  return decoded;
}

base::Result<std::string> prepareLocked(const std::string& jobID) {
  const auto started = std::chrono::steady_clock::now();
  // The job is looked up again while the lock is held, so a second caller sees the path the first
  // one recorded.
  const std::optional<PrintJob> job = findJob(jobID);
  if (!job) return base::Fail("job not found");
  // A file made earlier is reused while it still exists. One swept away is written again from the
  // request, but only if its content is still held.
  if (fileExists(job->LocalPath)) return job->LocalPath;

  const PrintRequest& req = job->Req;
  // A local path is never copied. The canonical path of the checked file is returned, and
  // LocalPath is not set.
  if (!req.Path.empty()) {
    struct stat info;
    if (::stat(req.Path.c_str(), &info) != 0) {
      return FailInput("local file not found: stat {}: {}", req.Path, errnoText(errno));
    }
    // Checked when the job was made; looked at again, since the file may
    // have been replaced since.
    return checkLocalPDF(req.Path, true);
  }

  // Once the file is written, the job records its path and drops its inline text.
  auto path = writeJobFile(*job);
  if (!path) return path;
  setLocalPath(jobID, *path);
  releaseInlineContent(jobID);
  moduleLog()
      .Info()
      .Str("job_id", jobID)
      .Dur("duration", std::chrono::steady_clock::now() - started)
      .Msg("Job file preparation completed");
  return path;
}

}  // namespace

base::Result<std::string> jobFilesDir() {
  std::lock_guard lock(dirMu);
  // Cleaners of the temporary folder may have removed it meanwhile.
  struct stat info;
  // The remembered folder is reused only while it is still a directory. lstat does not follow a
  // link put in its place. Otherwise a new folder is made and replaces it.
  if (!dir.empty() && ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return dir;
  auto made = app::MakeScratchFolder("kivandor-print-");
  if (!made) return std::unexpected(made.error());
  dir = *made;
  return dir;
}

void removeJobFilesDir() {
  std::lock_guard lock(dirMu);
  if (dir.empty()) return;
  std::error_code ec;
  // Removal errors are ignored, and the next jobFilesDir call makes a fresh folder.
  fs::remove_all(dir, ec);
  dir.clear();
}

bool isJobFile(const std::string& path) {
  if (path.empty()) return false;
  std::lock_guard lock(dirMu);
  // The parent paths are compared as text, so only a file directly in the current folder counts.
  return !dir.empty() && fs::path(path).parent_path() == fs::path(dir);
}

void removeJobFile(const std::string& path) {
  if (isJobFile(path)) ::unlink(path.c_str());
}

base::Result<std::string> createJobFile(const std::string& name) {
  // An embedded NUL is refused because open takes a C string, which would end at it.
  if (!platform::IsPlainFileName(name) || name.find('\0') != std::string::npos) {
    return base::Failf("invalid file name {}", base::Quote(name));
  }
  auto folder = jobFilesDir();
  if (!folder) return std::unexpected(folder.error());
  const std::string path = (fs::path(*folder) / name).string();
  // O_EXCL fails on an existing name instead of reusing it. The file is left empty and closed, to
  // be filled later by the caller.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("create {}: {}", path, errnoText(errno));
  ::close(fd);
  return path;
}

bool isValidType(const std::string& type) {
  // At most 32 letters, digits, dots, underscores or dashes. The empty type is valid, and
  // extensionFor then picks txt or pdf.
  if (type.size() > 32) return false;
  for (char c : type) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

base::Result<std::string> prepareJobFile(const std::string& jobID) {
  // The lock is held until prepareLocked returns.
  const KeyedLocks::Hold hold = prepareLocks.Lock(jobID);
  return prepareLocked(jobID);
}

base::Status downloadFile(const std::string& url, const std::string& destination, net::Destinations destinations) {
  const auto started = std::chrono::steady_clock::now();
  int fd = -1;
  int status = 0;
  std::string errorBody;
  uint64_t received = 0;

  net::ClientRequest request;
  // Only spaces are escaped; every other character is sent as given.
  request.url = base::ReplaceAll(url, " ", "%20");
  request.headers.Set("User-Agent", kDownloadUserAgent);
  request.timeout = timings().downloadTimeout;
  request.destinations = destinations;
  // Runs once the reply's headers arrive. The destination is opened only for a 200, so an error
  // reply never creates the file.
  request.onResponse = [&](int replyStatus, const net::Header&) -> base::Status {
    status = replyStatus;
    if (status != 200) return base::Ok();
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Failf("open {}: {}", destination, errnoText(errno));
    return base::Ok();
  };
  request.sink = [&](std::string_view chunk) -> base::Status {
    if (status != 200) {
      // With 250 bytes already kept and a 100-byte chunk arriving, 50 more are taken. The sink
      // then returns a failure, which ends the reading of the reply.
      errorBody.append(chunk.substr(0, kErrorBodyBytes - std::min(kErrorBodyBytes, errorBody.size())));
      return errorBody.size() >= kErrorBodyBytes ? base::Fail("enough of the error body") : base::Ok();
    }
    received += chunk.size();
    // The size is counted before writing, so the chunk that crosses kMaxDownloadBytes is not
    // written.
    if (received > kMaxDownloadBytes) return base::Failf("download larger than {} bytes", kMaxDownloadBytes);
    return writeAll(fd, chunk, destination);
  };
  auto reply = net::Do(request);
  // A close failure replaces only a success.
  if (fd >= 0 && ::close(fd) != 0 && reply) reply = base::Failf("close {}: {}", destination, errnoText(errno));
  // An HTTP error status is reported ahead of any transport error, including the failure the sink
  // returned to stop reading the error body.
  if (status != 0 && status != 200) {
    return base::Failf("download status: {} {}, body: {}", status, net::StatusText(status), errorBody);
  }
  if (!reply) {
    // An address that is no web address is the caller's mistake, as is one
    // the rule refuses.
    return std::unexpected(isWebURL(request.url) ? reply.error() : inputError(reply.error().message()));
  }
  moduleLog().Info().Str("url", url).Dur("duration", std::chrono::steady_clock::now() - started).Msg("Download completed");
  return base::Ok();
}

base::Status saveBase64(const std::string& text, const std::string& destination) {
  auto decoded = decodeBase64(text);
  if (!decoded) return std::unexpected(decoded.error());
  return writeFile(destination, *decoded);
}

base::Status takeInlineSource(PrintJob& job) {
  PrintRequest& req = job.Req;
  // With a path or an address, the inline fields are not sources. Base64 is dropped and content
  // shrinks to its first character, so "hello" becomes "h".
  if (!req.Path.empty() || !req.URL.empty()) {
    // Never read; of the content only whether there is any counts (it
    // makes the download of a job without a type a text file).
    std::string().swap(req.Base64);
    if (req.Content.size() > 1) std::string(1, req.Content.front()).swap(req.Content);
    return base::Ok();
  }
  // Small inline sources stay in the job. Base64 is decoded once so that a bad text is refused
  // now, and the decoded result is discarded.
  if (req.Base64.size() + req.Content.size() <= kInlineContentKept) {
    if (req.Base64.empty()) return base::Ok();
    auto decoded = decodeBase64(req.Base64);
    return decoded ? base::Ok() : base::Status(std::unexpected(decoded.error()));
  }
  // Larger sources are written to the job file at once and their text dropped. Swapping with an
  // empty string releases the capacity too.
  auto path = writeJobFile(job);
  if (!path) return std::unexpected(path.error());
  job.LocalPath = *path;
  std::string().swap(req.Base64);
  std::string().swap(req.Content);
  return base::Ok();
}

base::Result<std::string> checkLocalPDF(const std::string& path, bool allowHidden) {
  std::error_code ec;
  // Links are resolved first, so the checks below apply to the real file, and the canonical path
  // is the one returned.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return FailInput("file not found: {}", path);
  struct stat info;
  if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return FailInput("not a regular file: {}", path);
  }
  if (!allowHidden && hasHiddenPart(resolved)) return FailInput("hidden files and folders are not printed: {}", path);
  // The extension is taken from the resolved name, case-insensitively, so a link named .pdf that
  // points to another kind of file fails.
  if (base::ToLower(resolved.extension().string()) != ".pdf") return FailInput("not a .pdf file: {}", path);
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  char head[5] = {};
  // The first five bytes must also read "%PDF-". A shorter or unreadable file fails.
  const bool pdf = fd >= 0 && ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                   std::string_view(head, sizeof head) == "%PDF-";
  if (fd >= 0) ::close(fd);
  if (!pdf) return FailInput("not a PDF document: {}", path);
  return resolved.string();
}

base::Status checkDownloadURL(const std::string& url) {
  const size_t colon = url.find("://");
  const std::string scheme = base::ToLower(std::string_view(url).substr(0, colon == std::string::npos ? 0 : colon));
  if (scheme != "http" && scheme != "https") {
    return base::Failf("only http and https addresses can be printed: {}", url);
  }
  return base::Ok();
}

void sweepOldJobFiles() {
  std::string folder;
  {
    std::lock_guard lock(dirMu);
    // The path is copied under the lock and the folder is scanned without it, so sweeping does not
    // block jobFilesDir.
    folder = dir;
  }
  if (folder.empty()) return;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  // With a one-hour age limit, a file last written 61 minutes ago is removed.
  const auto cutoff = fs::file_time_type::clock::now() - timings().jobFileMaxAge;
  for (const fs::directory_entry& entry : entries) {
    // Only entries named job_ are looked at; other files in the folder stay.
    if (!entry.path().filename().string().starts_with("job_")) continue;
    if (entry.is_directory(ec)) continue;
    const auto modified = entry.last_write_time(ec);
    // An entry whose time cannot be read is kept, and removal errors are ignored.
    if (!ec && modified < cutoff) fs::remove(entry.path(), ec);
  }
}

// After each cleanup interval it sweeps, for as long as SleepFor returns true.
void cleanupOldJobFiles(std::stop_token stop) {
  while (app::SleepFor(timings().cleanupInterval, stop)) sweepOldJobFiles();
}

}  // namespace printer
