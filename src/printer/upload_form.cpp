/*
 * Reads multipart uploads into a private folder for each request and sends files back as
 * downloads. UploadForm::Read walks the parts in order: file parts are written to numbered files
 * part_0, part_1 and so on in the RequestFolder, and plain values are gathered in memory under one
 * shared byte budget. The folder's destructor removes all of it, so a form's paths hold only while
 * its folder lives.
 */
#include "printer/upload_form.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "api/api.h"
#include "net/multipart.h"
#include "platform/folders.h"
#include "printer/route_errors.h"

namespace printer {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxNameLength = 100;

base::Status writeAll(int fd, const char* data, size_t size) {
  // write may take fewer bytes than asked, hence the loop; EINTR is retried and any other error
  // stops with its message.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status spool(net::MultipartReader& reader, const std::string& path) {
  // O_EXCL and O_NOFOLLOW make the spool fail instead of reusing or following anything already at
  // the path; the file is readable by its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("create {}: {}", path, std::strerror(errno));
  std::vector<char> chunk(kChunk);
  base::Status written = base::Ok();
  for (;;) {
    auto n = reader.Read(chunk.data(), chunk.size());
    if (!n) {
      written = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    // A failed write stops reading the part; the partial file stays for the folder's removal.
    if (written = writeAll(fd, chunk.data(), *n); !written) break;
  }
  ::close(fd);
  return written;
}

base::Result<std::string> readValue(net::MultipartReader& reader, size_t& valueBytes) {
  std::string value;
  char chunk[4096];
  for (;;) {
    auto n = reader.Read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return value;
    // The budget is shared by every value of one form: two values of 30 MiB each go past
    // kMaxFormValues on the second.
    valueBytes += *n;
    if (valueBytes > kMaxFormValues) return base::Fail("form values too large");
    value.append(chunk, *n);
  }
}

}  // namespace

base::Result<std::unique_ptr<RequestFolder>> RequestFolder::Make(const std::string& prefix) {
  auto made = platform::MakePrivateTempDir(prefix);
  if (!made) return std::unexpected(made.error());
  return std::unique_ptr<RequestFolder>(new RequestFolder(*made));
}

RequestFolder::~RequestFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string RequestFolder::File(const std::string& name) const { return (fs::path(path_) / name).string(); }

base::Result<UploadForm> UploadForm::Read(net::Request& r, const RequestFolder& folder) {
  auto boundary = net::MultipartReader::Boundary(r.header("Content-Type"));
  if (!boundary) return std::unexpected(boundary.error());
  // The stream itself bounds the whole body, files included, at kMaxFormBytes.
  net::MultipartReader reader(r.bodyStream(kMaxFormBytes), *boundary);
  UploadForm form;
  size_t valueBytes = 0;
  for (;;) {
    auto part = reader.NextEntry();
    if (!part) return std::unexpected(part.error());
    if (!*part) return form;
    if ((*part)->isFile()) {
      // Files are named by their position, never by the client's name, so no client text reaches
      // the path.
      UploadedFile file{(*part)->name, (*part)->fileName, folder.File(fmt::format("part_{}", form.files.size()))};
      if (auto spooled = spool(reader, file.path); !spooled) return std::unexpected(spooled.error());
      form.files.push_back(std::move(file));
      continue;
    }
    auto value = readValue(reader, valueBytes);
    if (!value) return std::unexpected(value.error());
    form.values.emplace_back((*part)->name, std::move(*value));
  }
}

std::string UploadForm::Value(const net::Request& r, const std::string& name) const {
  // The query parameter wins even when it is empty.
  if (r.hasQuery(name)) return r.query(name);
  for (const auto& [key, value] : values) {
    if (key == name) return value;
  }
  return "";
}

const UploadedFile* UploadForm::File(const std::string& field) const {
  for (const UploadedFile& file : files) {
    if (file.field == field) return &file;
  }
  return nullptr;
}

std::string safeFileName(const std::string& name, const std::string& fallback) {
  std::string_view base = name;
  // Both separators are cut, so names with backslashes lose their folders too.
  if (const size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  std::string safe;
  for (char c : base) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  // The last 100 characters are kept, which keeps the extension: a 150-character name loses its
  // first 50.
  if (safe.size() > kMaxNameLength) safe.erase(0, safe.size() - kMaxNameLength);
  if (safe.empty() || safe == "." || safe == "..") return fallback;
  return safe;
}

void sendDownload(net::ResponseWriter& w, const std::string& path, const std::string& contentType,
                  const std::string& downloadName) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    // errno is saved before close can change it.
    const std::string error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    // The message is passed through withoutPrivatePaths before it reaches the client.
    return api::Error(w, 500, withoutPrivatePaths(fmt::format("open {}: {}", path, error)));
  }
  w.Header().Set("Content-Type", contentType);
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", downloadName));
  w.Header().Set("Content-Length", std::to_string(info.st_size));
  // Headers are sent before the file is read; a later read or write failure only cuts the body
  // short of Content-Length.
  w.WriteHeader(200);
  std::vector<char> chunk(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !w.Write(std::string_view(chunk.data(), static_cast<size_t>(n)))) break;
  }
  ::close(fd);
}

}  // namespace printer
