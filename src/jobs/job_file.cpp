#include "jobs/job_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "api/json_indent.h"
#include "base/time.h"

namespace jobs {

namespace fs = std::filesystem;

namespace {

base::Error errnoError(std::string_view operation, const std::string& path) {
  return base::Error(fmt::format("{} {}: {}", operation, path, std::strerror(errno)));
}

base::Status writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("write", path));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Creates (0644) or truncates the file, writes the text and flushes it to the
// disk before closing, so that the rename that follows never exposes a file
// whose content has not reached the disk.
base::Status writeSynced(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  base::Status written = writeAll(fd, text, path);
  if (written && ::fsync(fd) != 0) written = std::unexpected(errnoError("sync", path));
  if (::close(fd) != 0 && written) written = std::unexpected(errnoError("close", path));
  return written;
}

// Makes the rename itself durable; failures only cost durability.
void syncFolderOf(const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string();
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

const app::Logger& log() {
  static const app::Logger logger = app::GetLogger("jobs");
  return logger;
}

std::optional<std::string> encodeJobFile(const api::Json& object, const JobFileNames& names) {
  auto text = api::TryEncodeJSONIndent(object, "  ");
  if (!text) {
    log().Error().Err(text.error()).Msgf("[job] Failed to marshal {}", names.records);
    return std::nullopt;
  }
  return std::move(*text);
}

void writeJobFile(const std::string& path, const std::string& text, const JobFileNames& names) {
  if (path.empty()) return;
  const std::string temporary = path + ".tmp";
  if (auto written = writeSynced(temporary, text); !written) {
    log().Error().Err(written.error()).Msgf("[job] Failed to write {}", names.temporary);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    log().Error().Err(errnoError("rename", temporary)).Msgf("[job] Failed to rename {}", names.temporary);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return;
  }
  syncFolderOf(path);
}

std::optional<std::string> readJobFile(const std::string& path, const JobFileNames& names, bool* unreadable) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      log().Error().Err(errnoError("open", path)).Msgf("[job] Failed to read {}", names.file);
      if (unreadable) *unreadable = true;
    }
    return std::nullopt;
  }
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log().Error().Err(errnoError("read", path)).Msgf("[job] Failed to read {}", names.file);
      if (unreadable) *unreadable = true;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void keepJobFileAside(const std::string& path, const JobFileNames& names) {
  const base::LocalTime now = base::ToLocal(base::Now());
  const std::string dated = fmt::format("{}.broken-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path, now.year, now.month,
                                        now.day, now.hour, now.minute, now.second);
  // Two in one second (a second start right after the first) keep both.
  std::string aside = dated;
  for (int n = 2; fs::exists(aside); ++n) aside = dated + "-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    log().Error().Err(errnoError("rename", path)).Msgf("[job] Failed to keep the unreadable {} aside", names.file);
    return;
  }
  syncFolderOf(path);
  log().Error().Str("file", aside).Msgf("[job] Unreadable {} kept aside, starting with what could be read", names.file);
}

void logParseFailure(const base::Error& error, const JobFileNames& names) {
  log().Error().Err(error).Msgf("[job] Failed to parse {}", names.file);
}

}  // namespace jobs
