#include "jobs/job_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "jobs/disk_io.h"
#include "jobs/job_file.h"

namespace jobs {

namespace fs = std::filesystem;

namespace {

// The whole lines of a text, without empty ones; the length of the text up
// to the end of its last whole line.
std::vector<std::string> wholeLines(std::string_view text, size_t& wholeBytes) {
  std::vector<std::string> lines;
  wholeBytes = 0;
  while (true) {
    const size_t end = text.find('\n', wholeBytes);
    if (end == std::string_view::npos) break;
    if (end > wholeBytes) lines.emplace_back(text.substr(wholeBytes, end - wholeBytes));
    wholeBytes = end + 1;
  }
  return lines;
}

base::Status syncData(int fd, const std::string& path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errnoError("sync", path));
  }
  return base::Ok();
}

// Writes the text to a new file at path (0644) and flushes it to the disk.
base::Status writeFlushed(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  base::Status written = writeAll(fd, text, path);
  if (written) written = syncData(fd, path);
  if (::close(fd) != 0 && written) written = std::unexpected(errnoError("close", path));
  return written;
}

base::Result<std::string> readRange(int fd, uint64_t from, uint64_t to, const std::string& path) {
  std::string text(to - from, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoError("read", path));
    if (n == 0) return base::Failf("read {}: the journal is shorter than it was written", path);
    done += static_cast<size_t>(n);
  }
  return text;
}

}  // namespace

JobJournal::Content JobJournal::open(const std::string& path, std::string_view fileName) {
  close();
  path_ = path;
  fileName_ = std::string(fileName);
  Content content;
  const std::optional<std::string> text = readJobFile(path, fileName, &content.unreadable);
  if (content.unreadable) return content;
  size_t wholeBytes = 0;
  if (text) {
    content.lines = wholeLines(*text, wholeBytes);
    content.cutShort = wholeBytes < text->size();
  }
  if (auto opened = openForAppend(); !opened) {
    log().Error().Err(opened.error()).Msgf("[job] Failed to open {}", fileName_);
    return content;
  }
  size_ = wholeBytes;
  if (content.cutShort) {
    if (::ftruncate(fd_, static_cast<off_t>(wholeBytes)) != 0 || !syncData(fd_, path_)) {
      log().Error().Err(errnoError("truncate", path_)).Msgf("[job] Failed to cut the last line off {}", fileName_);
      close();
    }
  }
  return content;
}

void JobJournal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

base::Status JobJournal::openForAppend() {
  // Read as well: dropping folded lines reads the ones after them.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC;
  fd_ = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd_ >= 0) {
    // A new name is durable only once its folder is.
    syncFolderOf(path_);
    size_ = 0;
    return base::Ok();
  }
  if (errno == EEXIST) fd_ = ::open(path_.c_str(), kFlags);
  if (fd_ < 0) return std::unexpected(errnoError("open", path_));
  struct stat info{};
  if (::fstat(fd_, &info) == 0) size_ = static_cast<uint64_t>(info.st_size);
  return base::Ok();
}

base::Status JobJournal::append(std::string_view lines) {
  if (path_.empty() || lines.empty()) return base::Ok();
  if (fd_ < 0) {
    if (auto opened = openForAppend(); !opened) return opened;
  }
  base::Status written = writeAll(fd_, lines, path_);
  if (written) written = syncData(fd_, path_);
  if (!written) {
    // Whatever part reached the file goes, so that the next line starts
    // where this one did.
    (void)::ftruncate(fd_, static_cast<off_t>(size_));
    return written;
  }
  size_ += lines.size();
  return base::Ok();
}

void JobJournal::dropFolded(uint64_t folded) {
  if (fd_ < 0 || folded == 0) return;
  if (folded >= size_) {
    // Lines that come back after a crash that lost this cut are all in the
    // file already, and laying them over it again changes nothing.
    if (::ftruncate(fd_, 0) != 0) {
      log().Error().Err(errnoError("truncate", path_)).Msgf("[job] Failed to empty {}", fileName_);
      return;
    }
    size_ = 0;
    return;
  }
  const std::string temporary = path_ + ".tmp";
  auto rest = readRange(fd_, folded, size_, path_);
  base::Status replaced = rest ? writeFlushed(temporary, *rest) : base::Status(std::unexpected(rest.error()));
  if (replaced && ::rename(temporary.c_str(), path_.c_str()) != 0) {
    replaced = std::unexpected(errnoError("rename", temporary));
  }
  if (!replaced) {
    log().Error().Err(replaced.error()).Msgf("[job] Failed to drop the written lines of {}", fileName_);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return;
  }
  syncFolderOf(path_);
  ::close(fd_);
  fd_ = -1;
  size_ = 0;
  if (auto opened = openForAppend(); !opened) {
    log().Error().Err(opened.error()).Msgf("[job] Failed to open {}", fileName_);
  }
}

}  // namespace jobs
